// Group chat page with a stored conversation of 10 and of 10,000 messages,
// in Chromium against the server host: (1) a fresh load of "/chat" until
// the newest message has been painted, from the page's mount (target
// <= 300 ms with 10,000) and from navigation start (the frame's start-up and
// page fade included), and (2) one more message, from the Enter key until
// its row has been painted (the same with 10 and with 10,000 messages when
// drawing is incremental). Medians over several runs; asserts nothing.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { startServer, stopServer } from './server_host.mjs';

const [server, e2eDir] = process.argv.slice(2);
const require = createRequire(join(e2eDir, 'package.json'));
const { chromium } = require('playwright-core');

const RUNS = 7;
const SENDS = 15;

const start = (dataDir) => startServer(server, dataDir);
const stop = stopServer;

const authors = [
  ['boss', '阿岚', '👑'],
  ['ling', '小灵', '✨'],
  ['cc', 'CC', '🏗️'],
  ['hermes', '小黑', '🧬'],
  ['codex', 'Codex', '📝'],
  ['flash', '闪电', '🔌'],
];

function seed(dataDir, count) {
  const day = 86_400_000;
  const t0 = Date.now() - 3 * day;
  const messages = Array.from({ length: count }, (_, i) => {
    const [agentId, agentName, agentIcon] = authors[i % authors.length];
    return {
      id: `grp_${t0 + i}_${i.toString(36)}`,
      agentId,
      agentName,
      agentIcon,
      content: `第 ${i} 条消息：@CC 看一下这个方案，@小黑 查一下数据。\n第二行 a < b`,
      timestamp: t0 + Math.floor((i * 3 * day) / count),
      mentions: ['cc', 'hermes'],
    };
  });
  const items = {
    'orlinde-onboarding-completed': 'true',
    orlinde_api_key: 'sk-bench-0000000000000000',
    'orlinde-group-chat': JSON.stringify(messages),
  };
  const file = join(dataDir, 'seed.sql');
  const hex = (t) => Buffer.from(t, 'utf8').toString('hex');
  writeFileSync(
    file,
    Object.entries(items)
      .map(([k, v]) => `INSERT OR REPLACE INTO items (key, size, value) VALUES ('${k}', length(X'${hex(v)}'), X'${hex(v)}');`)
      .join('\n'),
  );
  const r = spawnSync('sqlite3', [join(dataDir, 'localstore.sqlite3'), `.read ${file}`]);
  if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
}

// Installed before any page script: the time the newest message's row is in
// the document and the frame after it has been painted.
const probe = `(() => {
  window.__watchRow = (text) => {
    const marks = { mounted: null, inDom: null, painted: null };
    window.__row = marks;
    const check = () => {
      if (marks.mounted === null && document.querySelector('[data-testid^="group-chat"]')) marks.mounted = performance.now();
      const rows = document.querySelectorAll('[data-testid="group-message-content"]');
      if (!rows.length || !rows[rows.length - 1].textContent.includes(text)) return false;
      marks.inDom = performance.now();
      requestAnimationFrame(() => setTimeout(() => { marks.painted = performance.now(); }, 0));
      return true;
    };
    if (check()) return;
    const mo = new MutationObserver(() => { if (check()) mo.disconnect(); });
    mo.observe(document, { childList: true, subtree: true, characterData: true });
  };
})();`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const f = (x) => x.toFixed(1);

async function measure(browser, count) {
  const dataDir = mkdtempSync(join(tmpdir(), 'orlinde-group-bench-'));
  let host;
  try {
    host = await start(dataDir);
    await stop(host.child);
    seed(dataDir, count);
    host = await start(dataDir);
    const context = await browser.newContext();
    await context.addInitScript(probe);
    const page = await context.newPage();
    await page.goto(host.firstUrl);
    await page.waitForLoadState('domcontentloaded');

    const last = `第 ${count - 1} 条消息`;
    const loads = [];
    const owns = [];
    for (let i = 0; i < RUNS; i++) {
      await page.goto(host.origin + '/chat', { waitUntil: 'commit' });
      await page.evaluate((t) => window.__watchRow(t), last).catch(() => {});
      await page.waitForFunction(() => window.__row?.painted != null);
      loads.push(await page.evaluate(() => window.__row.painted));
      owns.push(await page.evaluate(() => window.__row.painted - window.__row.mounted));
    }

    const sends = [];
    const input = page.getByTestId('group-input');
    for (let i = 0; i < SENDS; i++) {
      const text = `@ling 追加 ${i}`;
      await input.fill(text);
      await page.evaluate((t) => {
        window.__watchRow(t);
        window.__row.enter = null;
        document.addEventListener('keydown', (e) => { if (e.key === 'Enter' && window.__row.enter === null) window.__row.enter = performance.now(); }, { capture: true, once: true });
      }, text);
      await input.press('Enter');
      await page.waitForFunction(() => window.__row?.painted != null);
      sends.push(await page.evaluate(() => window.__row.painted - window.__row.enter));
    }
    await context.close();
    return { loads, owns, sends };
  } finally {
    if (host) await stop(host.child);
    rmSync(dataDir, { recursive: true, force: true });
  }
}

const browser = await chromium.launch({
  executablePath: process.env.E2E_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
try {
  for (const count of [10, 10000]) {
    const { loads, owns, sends } = await measure(browser, count);
    console.log(
      `group chat with ${count} stored messages, fresh load: page mounted to the newest message painted median ${f(median(owns))} ms${count === 10000 ? ' (target <= 300 ms)' : ''} (runs: ${owns.map(f).join(' ')}); navigation start to painted ${f(median(loads))} ms (runs: ${loads.map(f).join(' ')})`,
    );
    console.log(
      `group chat with ${count} stored messages, one more message: Enter to its row painted median ${f(median(sends))} ms (runs: ${sends.map(f).join(' ')})`,
    );
  }
} finally {
  await browser.close();
}
