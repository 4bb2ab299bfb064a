// Stand-in for the built interface: shows that the page loaded under the
// content-security policy and makes one bridge round trip.
const app = document.getElementById('app');
const key = document.querySelector('meta[name="orlinde-invoke-key"]')?.content ?? '';
const line = (text, cls) => {
  const p = document.createElement('p');
  p.textContent = text;
  if (cls) p.className = cls;
  app.appendChild(p);
};
const h = document.createElement('h1');
h.textContent = 'Orlinde';
app.appendChild(h);
line(window.__inlineScriptRan ? 'inline script ran: CSP missing' : 'inline script blocked', window.__inlineScriptRan ? 'bad' : 'ok');
line('invoke key present: ' + (key.length === 20));

window.__orlindeReceive = (text) => {
  const msg = JSON.parse(text);
  if ('id' in msg) line('bridge reply: ' + JSON.stringify(msg).slice(0, 200), 'ok');
};
const message = JSON.stringify({ id: 1, cmd: 'app.bootstrap', args: {}, key });
if (window.webkit?.messageHandlers?.orlinde) {
  window.webkit.messageHandlers.orlinde.postMessage(message);
} else {
  fetch('/ipc', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: message })
    .then((r) => r.text())
    .then(window.__orlindeReceive);
}
