// A stand-in for orlinde-server that serves ui/dist and answers the few
// bridge commands the frame uses, so the UI can be exercised in a browser
// before (or without) a C++ build: `e2e/run.sh --stub`.
// Same command line and first line as the real host.
import { createServer } from 'node:http';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const port = Number(opt('--port', '0'));
const dataDir = opt('--data-dir', null);
if (!dataDir) {
  console.error('usage: stub-server.mjs --port N --data-dir DIR');
  process.exit(2);
}
mkdirSync(dataDir, { recursive: true });
const markerFile = join(dataDir, 'orlinde-onboarding-completed');
const dist = fileURLToPath(new URL('../../ui/dist/', import.meta.url));
const token = randomBytes(16).toString('hex');
const invokeKey = randomBytes(10).toString('hex');
const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };
const csp = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'";
const streams = new Set();
let locale = 'zh-CN';

const marker = () => (existsSync(markerFile) ? readFileSync(markerFile, 'utf8') : null);
const commands = {
  'app.bootstrap': () => ({ onboardingMarker: marker(), locale, deviceId: 'stub-device', version: '0.1.0' }),
  'onboarding.skipAll': () => {
    writeFileSync(markerFile, 'true');
    return null;
  },
  'i18n.setLocale': (a) => {
    locale = a.locale;
    return null;
  },
};

function authorised(req) {
  return (req.headers.cookie ?? '').split(/;\s*/).includes(`orlinde_session=${token}`);
}

createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const headers = { 'Content-Security-Policy': csp };
  if (url.searchParams.get('token') === token) {
    headers['Set-Cookie'] = `orlinde_session=${token}; HttpOnly; SameSite=Strict; Path=/`;
  } else if (!authorised(req)) {
    res.writeHead(403).end('forbidden');
    return;
  }
  if (url.pathname === '/ipc' && req.method === 'POST') {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      let msg;
      try {
        msg = JSON.parse(body);
      } catch {
        msg = {};
      }
      let reply;
      if (msg.key !== invokeKey) {
        reply = { id: msg.id ?? null, ok: false, error: { name: 'Error', message: 'invalid invoke key', code: 'INVALID_KEY' } };
      } else if (!commands[msg.cmd]) {
        reply = { id: msg.id, ok: false, error: { name: 'Error', message: `Command ${msg.cmd} not allowed by ACL`, code: 'NOT_ALLOWED' } };
      } else {
        reply = { id: msg.id, ok: true, value: commands[msg.cmd](msg.args ?? {}) };
      }
      res.writeHead(200, { ...headers, 'Content-Type': 'application/json' }).end(JSON.stringify(reply));
    });
    return;
  }
  if (url.pathname === '/events') {
    res.writeHead(200, { ...headers, 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    res.write(': connected\n\n');
    streams.add(res);
    req.on('close', () => streams.delete(res));
    return;
  }
  const path = normalize(url.pathname).replace(/^(\.\.[/\\])+/, '');
  const file = join(dist, path);
  if (path.startsWith('/assets/')) {
    if (!file.startsWith(dist) || !existsSync(file)) {
      res.writeHead(404, headers).end();
      return;
    }
    res.writeHead(200, { ...headers, 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
    return;
  }
  // Every other address is a page of the interface.
  const html = readFileSync(join(dist, 'index.html'), 'utf8').replace(
    '<head>',
    `<head>\n    <meta name="orlinde-invoke-key" content="${invokeKey}">`,
  );
  res.writeHead(200, { ...headers, 'Content-Type': types['.html'] }).end(html);
}).listen(port, '127.0.0.1', function () {
  console.log(`Orlinde server: http://127.0.0.1:${this.address().port}/?token=${token}`);
});

process.on('SIGTERM', () => process.exit(0));
