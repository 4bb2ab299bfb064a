// Office page first paint with 100 custom agents, in Chromium against the
// server host: (1) a fresh load of "/office" from navigation start until the
// last custom desk has been painted, and (2) a move to the office from the
// task panel inside the running page, from the click until the same point
// (the office's own part is timed from its mount, after the frame's 0.2 s
// fade-out of the page being left). Medians over several runs; asserts nothing.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { startServer, stopServer } from './server_host.mjs';

const [server, e2eDir] = process.argv.slice(2);
const require = createRequire(join(e2eDir, 'package.json'));
const { chromium } = require('playwright-core');

const AGENTS = 100;
const RUNS = 7;
const FADE_MS = 200;

const start = (dataDir) => startServer(server, dataDir);
const stop = stopServer;

function seed(dataDir) {
  const icons = ['🤖', '🦊', '🐙', '🎨', '📊', '🔧'];
  const agents = Array.from({ length: AGENTS }, (_, i) => ({
    name: `Agent ${i + 1}`,
    description: `Desk number ${i + 1}`,
    icon: icons[i % icons.length],
    permissions: { fileAccess: 'inherit', networkAccess: 'inherit' },
    id: `custom_${1700000000000 + i}_b${i.toString(36)}`,
    createdAt: 1700000000000 + i,
  }));
  const items = { 'orlinde-onboarding-completed': 'true', 'orlinde-custom-agents': JSON.stringify(agents) };
  const hex = (t) => Buffer.from(t, 'utf8').toString('hex');
  const sql = Object.entries(items)
    .map(([k, v]) => `INSERT OR REPLACE INTO items (key, size, value) VALUES ('${k}', length(X'${hex(v)}'), X'${hex(v)}');`)
    .join('\n');
  const r = spawnSync('sqlite3', [join(dataDir, 'localstore.sqlite3')], { input: sql });
  if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
}

// Installed before any page script: notes when the office page is mounted,
// when its last custom desk is in the document, and when the frame after
// that has been painted.
const probe = `(() => {
  window.__desks = null;
  window.__watchDesks = () => {
    const marks = { mounted: null, inDom: null, painted: null };
    window.__desks = marks;
    const check = () => {
      if (marks.mounted === null && document.querySelector('[data-testid="page-Office"]')) marks.mounted = performance.now();
      if (document.querySelectorAll('[data-testid^="desk-custom_"]').length < ${AGENTS}) return false;
      marks.inDom = performance.now();
      requestAnimationFrame(() => setTimeout(() => { marks.painted = performance.now(); }, 0));
      return true;
    };
    if (check()) return;
    const mo = new MutationObserver(() => { if (check()) mo.disconnect(); });
    mo.observe(document, { childList: true, subtree: true });
  };
  document.addEventListener('DOMContentLoaded', () => window.__watchDesks());
})();`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const dataDir = mkdtempSync(join(tmpdir(), 'orlinde-office-bench-'));
let host;
const browser = await chromium.launch({
  executablePath: process.env.E2E_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
try {
  host = await start(dataDir);
  await stop(host.child);
  seed(dataDir);
  host = await start(dataDir);

  const context = await browser.newContext();
  await context.addInitScript(probe);
  const page = await context.newPage();
  await page.goto(host.firstUrl);
  await page.waitForFunction(() => window.__desks?.painted != null);

  const loads = [];
  for (let i = 0; i < RUNS; i++) {
    await page.goto(host.origin + '/office');
    await page.waitForFunction(() => window.__desks?.painted != null);
    loads.push(await page.evaluate(() => window.__desks.painted));
  }

  const moves = [];
  for (let i = 0; i < RUNS; i++) {
    await page.getByTestId('nav-tasks').click();
    await page.getByTestId('task-panel').waitFor();
    moves.push(
      await page.evaluate(async () => {
        const button = document.querySelector('[data-testid="nav-office"]');
        const t0 = performance.now();
        window.__watchDesks();
        button.click();
        const m = window.__desks;
        while (m.painted === null) await new Promise((r) => setTimeout(r, 5));
        return { total: m.painted - t0, own: m.painted - m.mounted, render: m.inDom - m.mounted };
      }),
    );
  }

  const f = (x) => x.toFixed(1);
  const col = (k) => moves.map((m) => m[k]);
  console.log(
    `office with ${AGENTS} custom agents, fresh load: navigation start to desks painted median ${f(median(loads))} ms (runs: ${loads.map(f).join(' ')})`,
  );
  console.log(
    `office with ${AGENTS} custom agents, move from the task panel: office mounted to desks painted median ${f(median(col('own')))} ms (target <= 100 ms; runs: ${col('own').map(f).join(' ')}); of that, mounted to desks in the document ${f(median(col('render')))} ms; click to painted ${f(median(col('total')))} ms including the frame's ${FADE_MS} ms fade-out`,
  );
} finally {
  await browser.close();
  if (host) await stop(host.child);
  rmSync(dataDir, { recursive: true, force: true });
}
