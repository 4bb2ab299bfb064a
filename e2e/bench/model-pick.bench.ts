// Model choice figures in Chromium against the server host: with a peer
// that answers at once, the time from sending in the classic chat to the
// first streamed piece on screen, for a local model (Ollama stand-in, level
// strict) and for DeepSeek (level basic) side by side, with the peer's own
// time from the request to its first write.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import type { Page } from '@playwright/test';
import { test } from '../support/server';
import { ipc } from '../support/ipc';

const RUNS = 21;
const median = (v: number[]) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

interface Peer {
  server: Server;
  origin: string;
  ownMs: number[];
}

async function atOncePeer(): Promise<Peer> {
  const ownMs: number[] = [];
  const server = createServer((req, res) => {
    if (req.method === 'GET' && req.url === '/api/tags') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ models: [{ name: 'bench:1b' }] }));
      return;
    }
    let raw = '';
    req.on('data', (c) => (raw += c));
    req.on('end', () => {
      const got = process.hrtime.bigint();
      const body = JSON.parse(raw);
      if (!body.stream) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ choices: [{ message: { content: 'pong' } }] }));
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: '第一段' } }] })}\n\n`);
      ownMs.push(Number(process.hrtime.bigint() - got) / 1e6);
      res.end('data: [DONE]\n\n');
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, origin: `http://127.0.0.1:${(server.address() as AddressInfo).port}`, ownMs };
}

// Sends one message from inside the page and resolves with the time until
// the new reply shows text.
function sendAndTime(page: Page, text: string): Promise<number> {
  return page.evaluate(
    (text) =>
      new Promise<number>((resolve) => {
        const input = document.querySelector('[data-testid="chat-input"]') as HTMLTextAreaElement;
        const list = document.querySelector('[data-testid="chat-messages"]')!;
        const before = list.querySelectorAll('[data-role="assistant"]').length;
        let t0 = 0;
        const seen = () => {
          const replies = list.querySelectorAll('[data-role="assistant"]');
          const last = replies[replies.length - 1];
          if (replies.length > before && last.querySelector('.chat-bubble')!.textContent!.includes('第一段')) {
            observer.disconnect();
            resolve(performance.now() - t0);
          }
        };
        const observer = new MutationObserver(seen);
        observer.observe(list, { childList: true, subtree: true, characterData: true });
        input.value = text;
        input.dispatchEvent(new Event('input', { bubbles: true }));
        // Let the page take the typed text before Enter.
        requestAnimationFrame(() => {
          t0 = performance.now();
          input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
        });
      }),
    text,
  );
}

test('model choice: send to the first streamed piece on screen, local and DeepSeek', async ({ page, host }) => {
  const deepseek = await atOncePeer();
  const ollama = await atOncePeer();
  try {
    await page.goto(host.firstUrl);
    await page.getByTestId('skip-onboarding').click();
    await page.getByTestId('page-Office').waitFor();
    await ipc(page, 'safety.setLevel', { level: 'basic' });
    await ipc(page, 'models.configUpdate', {
      provider: 'deepseek',
      apiKey: 'sk-' + 'bench'.repeat(5),
      apiEndpoint: deepseek.origin + '/chat/completions',
    });
    await ipc(page, 'models.configTest', { provider: 'deepseek' });
    for (let i = 0; i < 100; i++) {
      const v = (await ipc(page, 'models.configUpdate', { provider: 'deepseek' })) as { providers: Array<{ testResult: string }> };
      if (v.providers[0].testResult === 'success') break;
      await new Promise((r) => setTimeout(r, 100));
    }
    await ipc(page, 'models.configFinish');
    await ipc(page, 'models.setLocalServer', { address: ollama.origin });

    const rows: string[] = [];
    for (const route of [
      { name: 'local (Ollama, level strict)', id: 'ollama:bench:1b', level: 'strict', peer: ollama },
      { name: 'DeepSeek (level basic)', id: 'deepseek-chat', level: 'basic', peer: deepseek },
    ]) {
      await ipc(page, 'safety.setLevel', { level: route.level });
      await ipc(page, 'models.selectModel', { model: route.id });
      await page.goto(host.origin + '/chat/legacy');
      await page.getByTestId('chat-input').waitFor();
      const times: number[] = [];
      for (let i = 0; i < RUNS; i++) {
        await page.waitForSelector('[data-testid="chat-input"]:not([disabled])');
        times.push(await sendAndTime(page, `问题 ${i}`));
      }
      rows.push(
        `model pick: ${route.name}: send -> first piece on screen median ${median(times).toFixed(1)} ms ` +
          `(peer's own time median ${median(route.peer.ownMs).toFixed(2)} ms, ${RUNS} runs)`,
      );
      await ipc(page, 'agents.chatClear');
    }
    for (const r of rows) console.log(r);
  } finally {
    deepseek.server.close();
    ollama.server.close();
  }
});
