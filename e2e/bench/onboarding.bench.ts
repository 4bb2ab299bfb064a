// Onboarding figures in Chromium against the server host (bench/onboarding.sh):
// from the first paint of the welcome step to the office, on a machine where
// every tool is already there (nothing to install), clicking through each
// step as a user would: start, scan a small project folder, start the
// installation, enter. The pauses of the flow (300 ms and three of 500 ms)
// are included. Target <= 5 s. Prints the median of RUNS runs.
import { chmod, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, test } from '../support/server';

const RUNS = Number(process.env.ONBOARDING_BENCH_RUNS ?? 3);

test('onboarding with nothing to install', async ({ page, host }) => {
  test.setTimeout(60_000 + RUNS * 30_000);
  const work = await mkdtemp(join(tmpdir(), 'orlinde-bench-onboard-'));
  try {
    const bin = join(work, 'bin');
    await mkdir(bin);
    const tools: Record<string, string> = {
      python3: 'Python 3.12.4',
      node: 'v22.12.0',
      npm: '10.9.0',
      claude: '2.1.346 (Claude Code)',
      codex: '0.171.0',
      hermes: '0.12.0',
    };
    for (const [name, version] of Object.entries(tools)) {
      await writeFile(join(bin, name), `#!/bin/sh\necho '${version}'\n`);
      await chmod(join(bin, name), 0o755);
    }
    const project = join(host.home, 'Company/project');
    for (let i = 0; i < 20; i++) {
      await mkdir(join(project, `mod${i}`), { recursive: true });
      await writeFile(join(project, `mod${i}/main.py`), 'print("hello")\n');
      await writeFile(join(project, `mod${i}/README.md`), '# module\n');
    }
    host.extraEnv = { PATH: `${bin}:${process.env.PATH}` };

    const times: number[] = [];
    const steps: string[] = [];
    for (let run = 0; run < RUNS; run++) {
      await host.restart({ 'orlinde-onboarding-completed': 'false' });
      await page.goto(host.firstUrl);
      await expect(page.getByTestId('onboarding-welcome')).toBeVisible();
      const start = Date.now();
      const marks: string[] = [];
      const mark = (what: string) => marks.push(`${what} ${Date.now() - start}`);
      await page.getByTestId('onboarding-start').click();
      await page.getByTestId('scan-authorize').click({ timeout: 20_000 });
      mark('profile');
      await page.getByTestId('install-start').click({ timeout: 20_000 });
      mark('installation');
      await page.getByTestId('onboarding-enter').click({ timeout: 20_000 });
      mark('complete');
      await expect(page.getByTestId('page-Office')).toBeVisible();
      times.push(Date.now() - start);
      steps.push(marks.join(', '));
    }
    times.sort((a, b) => a - b);
    const median = times[Math.floor(times.length / 2)];
    const verdict = median <= 5000 ? 'met' : 'MISSED';
    console.log(`onboarding first paint to office, nothing to install (median of ${RUNS}): ${median} ms  (target <= 5000 ms: ${verdict}); runs ${times.join(', ')} ms`);
    console.log(`onboarding step times (ms after start): ${steps.join(' | ')}`);
  } finally {
    await rm(work, { recursive: true, force: true });
  }
});
