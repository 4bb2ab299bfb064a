import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmod, mkdir, mkdtemp, readFile, rm, symlink, writeFile } from 'node:fs/promises';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, test, type Host } from '../support/server';

const ARCHIVE = 'node-v22.12.0-linux-x64.tar.xz';

// A Node.js release built here: a launcher that answers as 22.12.0 and an npm
// that answers with a version, packed as the real archive is.
async function buildNodeArchive(dir: string): Promise<Buffer> {
  const top = join(dir, 'node-v22.12.0-linux-x64');
  await mkdir(join(top, 'bin'), { recursive: true });
  await writeFile(join(top, 'bin/node'), '#!/bin/sh\nif [ "$1" = --version ]; then echo v22.12.0; exit 0; fi\nexec /usr/bin/node "$@"\n');
  await chmod(join(top, 'bin/node'), 0o755);
  await mkdir(join(top, 'lib'), { recursive: true });
  await writeFile(join(top, 'lib/npm-cli.sh'), '#!/bin/sh\necho 10.9.0\n');
  await chmod(join(top, 'lib/npm-cli.sh'), 0o755);
  await symlink('../lib/npm-cli.sh', join(top, 'bin/npm'));
  execFileSync('tar', ['-cJf', join(dir, ARCHIVE), '-C', dir, 'node-v22.12.0-linux-x64']);
  return readFile(join(dir, ARCHIVE));
}

// The distribution site: serves whatever `body` holds, after a pause so the
// page can be watched mid-run. `hits` counts downloads (GET), not the size
// queries (HEAD) that the plan makes.
function distributionSite(): Promise<{ server: Server; origin: string; serve: (b: Buffer) => void; hits: () => number }> {
  let body = Buffer.alloc(0);
  let hits = 0;
  const server = createServer((req, res) => {
    if (req.url !== `/dist/v22.12.0/${ARCHIVE}`) {
      res.writeHead(404).end();
      return;
    }
    if (req.method === 'HEAD') {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length }).end();
      return;
    }
    hits++;
    setTimeout(() => {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length });
      res.end(body);
    }, 3000);
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () =>
      resolve({
        server,
        origin: `http://127.0.0.1:${(server.address() as AddressInfo).port}`,
        serve: (b) => (body = b),
        hits: () => hits,
      }),
    ),
  );
}

// A machine as a test wants it: scripts on PATH answering version probes
// (`missing` ones cannot run), the Node.js pin and the loopback site as the
// download source, all in place for the next start of the host.
async function machine(
  host: Host,
  work: string,
  good: Buffer,
  site: { origin: string },
  present: Record<string, string>,
  missing: string[],
): Promise<void> {
  const bin = join(work, 'bin');
  await mkdir(bin, { recursive: true });
  const script = async (name: string, body: string) => {
    await writeFile(join(bin, name), `#!/bin/sh\n${body}\n`);
    await chmod(join(bin, name), 0o755);
  };
  for (const [name, version] of Object.entries(present)) await script(name, `echo '${version}'`);
  for (const name of missing) await script(name, 'exit 127');
  const pins = join(work, 'pins.json');
  const sha256 = createHash('sha256').update(good).digest('hex');
  await writeFile(pins, JSON.stringify([{ component: 'node', version: '22.12.0', platform: 'linux-x64', file: ARCHIVE, sha256 }]));
  host.extraArgs = ['--setup-pins', pins];
  host.extraEnv = { PATH: `${bin}:${process.env.PATH}` };
  await host.restart({ 'orlinde-setup-sources': JSON.stringify({ nodeDistributionSite: site.origin }) });
}

// From the welcome step to the installation step, skipping the profile.
async function toInstallation(page: Page) {
  await page.getByTestId('onboarding-start').click();
  await expect(page.getByTestId('onboarding-profile')).toBeVisible({ timeout: 20000 });
  await page.getByTestId('scan-skip').click();
  await expect(page.getByTestId('onboarding-installation')).toBeVisible();
}

async function expand(page: Page) {
  if (!(await page.getByTestId('install-widget-body').isVisible())) await page.getByTestId('install-widget-toggle').click();
  await expect(page.getByTestId('install-widget-body')).toBeVisible();
}

test('the installation widget follows a queue run; a tampered archive fails its row and a retry installs it', async ({
  page,
  host,
}) => {
  const work = await mkdtemp(join(tmpdir(), 'orlinde-e2e-setup-'));
  const site = await distributionSite();
  try {
    const good = await buildNodeArchive(work);
    const tampered = Buffer.from(good);
    tampered[tampered.length >> 1] ^= 1;
    site.serve(tampered);

    // The machine as the test wants it: Python 3.12 present, no Node.js, no agent tools.
    await machine(host, work, good, site, { python3: 'Python 3.12.4' }, ['node', 'npm', 'claude', 'codex', 'hermes']);

    await page.goto(host.firstUrl);
    await expect(page.getByTestId('install-widget')).not.toHaveClass(/install-widget--shown/);
    await toInstallation(page);
    await page.getByTestId('install-start').click();
    await expect(page.getByTestId('install-widget')).toHaveClass(/install-widget--shown/);
    await expand(page);
    // Live: the download of Node.js is under way.
    await expect(page.getByTestId('install-component')).toHaveText('Node.js');
    await expect(page.getByTestId('install-bar-text')).toHaveText(/^\d+%$/);

    await expect(page.getByTestId('install-summary')).toBeVisible({ timeout: 30000 });
    await expect(page.getByTestId('install-succeeded')).toHaveText('1 成功');
    await expect(page.getByTestId('install-failed-count')).toHaveText('2 失败');
    await expect(page.getByTestId('install-bar-text')).toHaveText('完成');
    const failed = page.getByTestId('install-failed-node');
    await expect(failed).toContainText('校验失败');
    await expect(failed).toContainText(`Checksum mismatch for ${ARCHIVE}`);
    await expect(page.getByTestId('install-notice')).toHaveCount(0);

    // The site is fixed; the row alone runs again.
    site.serve(good);
    await page.getByTestId('install-retry-node').click();
    await expect(page.getByTestId('install-notice')).toHaveText('🟢 Node.js v22.12.0 已就绪', { timeout: 30000 });
    await expand(page);
    await expect(page.getByTestId('install-succeeded')).toHaveText('2 成功');
    await expect(page.getByTestId('install-failed-count')).toHaveText('1 失败');
    await expect(page.getByTestId('install-failed-node')).toHaveCount(0);
    expect(site.hits()).toBe(2);
  } finally {
    site.server.close();
    await rm(work, { recursive: true, force: true });
  }
});

test('onboarding runs detection, the profile scan and the installation, and leads to the office; a second run installs nothing', async ({
  page,
  host,
}) => {
  test.setTimeout(120_000);
  const work = await mkdtemp(join(tmpdir(), 'orlinde-e2e-onboard-'));
  const site = await distributionSite();
  try {
    const good = await buildNodeArchive(work);
    site.serve(good);
    // A web project in the default project folder.
    const project = join(host.home, 'Company/project');
    await mkdir(join(project, 'web/src'), { recursive: true });
    await writeFile(join(project, 'web/package.json'), '{"name":"web"}');
    await writeFile(join(project, 'web/src/main.ts'), 'export const a = 1;\n');
    // Python and the three agent tools are there; Node.js is not.
    await machine(
      host,
      work,
      good,
      site,
      { python3: 'Python 3.12.4', claude: '2.1.346 (Claude Code)', codex: '0.171.0', hermes: '0.12.0' },
      ['node', 'npm'],
    );

    await page.goto(host.firstUrl);
    await expect(page.getByTestId('onboarding-welcome')).toContainText('正在为你配置专属 AI 团队');
    await expect(page.getByTestId('onboarding-overall')).toHaveText('总体进度 0%');
    await expect(page.getByTestId('onboarding-dot-0')).toHaveClass(/onboarding-dot--current/);

    // Detection: its rows show for half a second before the profile step, so
    // they are read together, at the frame they appear in.
    const rows = page.waitForFunction(
      () => {
        const text = (id: string) => document.querySelector(`[data-testid="${id}"]`)?.textContent ?? '';
        if (!text('detection-tool-python').includes('✅')) return null;
        return { node: text('detection-tool-node'), cpu: text('detection-cpu') };
      },
      null,
      { timeout: 20000 },
    );
    await page.getByTestId('onboarding-start').click();
    const shown = (await (await rows).jsonValue())!;
    expect(shown.node).toContain('❌');
    expect(shown.cpu).not.toBe('');

    // Profile: the configured project folder is offered and scanned.
    await expect(page.getByTestId('onboarding-profile')).toBeVisible();
    await expect(page.getByTestId('onboarding-overall')).toHaveText('总体进度 25%');
    await expect(page.getByTestId('scan-dir')).toHaveValue(project);
    await page.getByTestId('scan-dir').fill('');
    await expect(page.getByTestId('scan-authorize')).toBeDisabled();
    await page.getByTestId('scan-dir').fill(project);
    const industry = expect(page.getByTestId('scan-industry')).toHaveText('软件开发');
    await page.getByTestId('scan-authorize').click();
    await industry;

    // Installation: the plan first; nothing is downloaded before the user starts.
    await expect(page.getByTestId('onboarding-installation')).toBeVisible();
    await expect(page.getByTestId('install-plan-node')).toContainText('将下载安装');
    await expect(page.getByTestId('install-plan-python')).toContainText('使用本机已有版本');
    await expect(page.getByTestId('onboarding-overall')).toHaveText('总体进度 50%');
    expect(site.hits()).toBe(0);
    await page.getByTestId('install-start').click();
    // Live: the widget follows the download of Node.js.
    await expect(page.getByTestId('install-widget')).toHaveClass(/install-widget--shown/);
    await expand(page);
    await expect(page.getByTestId('install-component')).toHaveText('Node.js');

    // Complete: three components, the office at the end.
    await expect(page.getByTestId('onboarding-complete')).toBeVisible({ timeout: 30000 });
    await expect(page.getByTestId('complete-succeeded')).toHaveText('3');
    await expect(page.getByTestId('complete-failed')).toHaveCount(0);
    await expect(page.getByTestId('onboarding-overall')).toHaveText('总体进度 100%');
    await page.getByTestId('onboarding-enter').click();
    await expect(page.getByTestId('page-Office')).toBeVisible();
    expect(site.hits()).toBe(1);

    // A second run, in a new process: everything is there already.
    await host.restart();
    await page.goto(host.firstUrl);
    await expect(page.getByTestId('page-Office')).toBeVisible();
    await page.goto(host.origin + '/onboarding');
    await toInstallation(page);
    await expect(page.getByTestId('install-plan-total')).toHaveText('所有组件均已就绪，无需下载');
    await page.getByTestId('install-start').click();
    for (const name of ['python', 'node', 'agents']) {
      await expect(page.getByTestId(`onboarding-result-${name}`)).toContainText('✅');
      await expect(page.getByTestId(`onboarding-result-${name}`)).toContainText('已安装');
    }
    await expect(page.getByTestId('onboarding-complete')).toBeVisible();
    expect(site.hits()).toBe(1);

    // The profile page shows the profile the onboarding scan produced.
    await page.goto(host.origin + '/profile');
    await page.getByTestId('profile-tab-profileAnalysis').click();
    await expect(page.getByTestId('profile-analysis')).toHaveAttribute('data-status', 'done');
    await expect(page.getByTestId('profile-industry')).toHaveText('软件开发');
  } finally {
    site.server.close();
    await rm(work, { recursive: true, force: true });
  }
});
