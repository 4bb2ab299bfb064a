import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmod, mkdir, mkdtemp, readFile, rm, symlink, writeFile } from 'node:fs/promises';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, test } from '../support/server';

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
// page can be watched mid-run.
function distributionSite(): Promise<{ server: Server; origin: string; serve: (b: Buffer) => void; hits: () => number }> {
  let body = Buffer.alloc(0);
  let hits = 0;
  const server = createServer((req, res) => {
    if (req.url !== `/dist/v22.12.0/${ARCHIVE}`) {
      res.writeHead(404).end();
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
    const bin = join(work, 'bin');
    await mkdir(bin);
    const script = async (name: string, body: string) => {
      await writeFile(join(bin, name), `#!/bin/sh\n${body}\n`);
      await chmod(join(bin, name), 0o755);
    };
    await script('python3', "echo 'Python 3.12.4'");
    for (const missing of ['node', 'npm', 'claude', 'codex', 'hermes']) await script(missing, 'exit 127');
    const pins = join(work, 'pins.json');
    const sha256 = createHash('sha256').update(good).digest('hex');
    await writeFile(pins, JSON.stringify([{ component: 'node', version: '22.12.0', platform: 'linux-x64', file: ARCHIVE, sha256 }]));
    host.extraArgs = ['--setup-pins', pins];
    host.extraEnv = { PATH: `${bin}:${process.env.PATH}` };
    await host.restart({ 'orlinde-setup-sources': JSON.stringify({ nodeDistributionSite: site.origin }) });

    await page.goto(host.firstUrl);
    await expect(page.getByTestId('install-widget')).not.toHaveClass(/install-widget--shown/);
    await page.getByTestId('start-install').click();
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
