// Settings page figures in Chromium against the server host, with a connected
// vault of 20,000 notes (bench/settings.sh generates it) while it is rebuilt:
// - navigation from the office to the settings page until the first tab is
//   painted with the device identity (target <= 150 ms);
// - the knowledge tab during the whole rebuild: the renderer's longest
//   main-thread task (target <= 50 ms) and the spacing of the progress
//   updates the page drew (target: none closer than 100 ms).
import type { Browser } from '@playwright/test';
import { test } from '../support/server';
import { ipc } from '../support/ipc';

const vaultPath = process.env.SETTINGS_BENCH_VAULT ?? '';

interface TraceEvent {
  name: string;
  ph: string;
  pid: number;
  tid: number;
  dur?: number;
  tdur?: number;
  args?: { name?: string };
}

function longestMainTask(trace: Buffer): { longestMs: number; over50: number; tasks: number } {
  const events: TraceEvent[] = JSON.parse(trace.toString()).traceEvents;
  const mains = new Set(
    events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`),
  );
  const byThread = new Map<string, number[]>();
  for (const e of events) {
    // Chromium names a main-thread task "RunTask" with the detailed timeline
    // category on, "ThreadControllerImpl::RunTask" in the top-level one.
    if (e.ph !== 'X' || (e.name !== 'RunTask' && e.name !== 'ThreadControllerImpl::RunTask')) continue;
    if (!mains.has(`${e.pid}:${e.tid}`)) continue;
    const key = `${e.pid}:${e.tid}`;
    byThread.set(key, [...(byThread.get(key) ?? []), (e.tdur ?? e.dur ?? 0) / 1000]);
  }
  const main = [...byThread.values()].sort((a, b) => b.length - a.length)[0] ?? [];
  return { longestMs: Math.max(0, ...main), over50: main.filter((d) => d > 50).length, tasks: main.length };
}

const med = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

test('settings page with a 20,000-note vault being rebuilt', async ({ page, host, browser }) => {
  if (!vaultPath) throw new Error('SETTINGS_BENCH_VAULT is not set (run bench/settings.sh)');
  // Two rebuilds of 20,000 notes on a busy two-core machine.
  test.setTimeout(600_000);
  await host.restart({ 'orlinde-onboarding-completed': 'true' });
  await page.goto(host.firstUrl);
  await page.getByTestId('page-Office').waitFor();
  await ipc(page, 'safety.setLevel', { level: 'basic' });
  await ipc(page, 'settings.vaultConnect', { path: vaultPath });
  const indexing = async () => ((await ipc(page, 'settings.vaultView')) as { index: { status: string } }).index.status === 'indexing';

  // Navigation while a rebuild runs.
  const runs: number[] = [];
  const afterFade: number[] = [];
  for (let i = 0; i < 5; i++) {
    if (!(await indexing())) await ipc(page, 'settings.vaultReindex');
    await page.goto(host.origin + '/office');
    await page.getByTestId('page-Office').waitFor();
    // The frame fades the old page out for 200 ms before the new one mounts:
    // what follows the mount is the settings page's own time.
    const [ms, mounted] = await page.evaluate(
      () =>
        new Promise<[number, number]>((resolve) => {
          const t0 = performance.now();
          let mountedAt = -1;
          (document.querySelector('[data-testid="nav-settings"]') as HTMLElement).click();
          const check = () => {
            if (mountedAt < 0 && document.querySelector('[data-testid="page-Settings"]')) mountedAt = performance.now();
            if (document.querySelector('[data-testid="device-name"]')) {
              requestAnimationFrame(() => setTimeout(() => resolve([performance.now() - t0, mountedAt - t0]), 0));
            } else {
              setTimeout(check, 2);
            }
          };
          check();
        }),
    );
    runs.push(ms);
    afterFade.push(ms - mounted);
  }
  console.log(
    `settings page, navigation to the first tab painted during a 20000-note rebuild: median ${med(runs).toFixed(0)} ms ` +
      `(${runs.map((r) => r.toFixed(0)).join(', ')}) (target <= 150 ms); of which after the frame's fade-out, ` +
      `from the page's mount: median ${med(afterFade).toFixed(0)} ms (${afterFade.map((r) => r.toFixed(0)).join(', ')})`,
  );

  // The knowledge tab through a whole rebuild.
  await page.getByTestId('settings-tab-vault').click();
  await page.getByTestId('vault-status').waitFor();
  while (await indexing()) await page.waitForTimeout(200);
  await (browser as Browser).startTracing(page, { categories: ['devtools.timeline', 'toplevel'] });
  // A progress draw: the progress line shows a text it did not show before.
  await page.evaluate(() => {
    const w = window as unknown as { __progress: number[] };
    w.__progress = [];
    let shown = '';
    new MutationObserver(() => {
      const text = document.querySelector('[data-testid="vault-index-progress"]')?.textContent ?? '';
      if (text && text !== shown) w.__progress.push(performance.now());
      shown = text;
    }).observe(document.body, { subtree: true, characterData: true, childList: true });
  });
  const t0 = Date.now();
  await page.getByTestId('vault-reindex').click();
  await page.getByTestId('vault-index-progress').waitFor();
  await page.getByTestId('vault-index-progress').waitFor({ state: 'detached', timeout: 170_000 });
  const buildMs = Date.now() - t0;
  const trace = longestMainTask(await (browser as Browser).stopTracing());
  const stamps = (await page.evaluate(() => (window as unknown as { __progress: number[] }).__progress)) as number[];
  const updates = stamps;
  const gaps = updates.slice(1).map((t, i) => t - updates[i]);
  console.log(
    `settings page, knowledge tab through a 20000-note rebuild (${(buildMs / 1000).toFixed(1)} s): longest main-thread task ` +
      `${trace.longestMs.toFixed(1)} ms CPU, tasks over 50 ms ${trace.over50} of ${trace.tasks} (target 0); ` +
      `${updates.length} progress draws, closest ${gaps.length ? Math.min(...gaps).toFixed(0) : '-'} ms apart, ` +
      `median ${gaps.length ? med(gaps).toFixed(0) : '-'} ms (target >= 100 ms)`,
  );
});
