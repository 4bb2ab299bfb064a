// The two-step update against an update server on loopback with a release key
// made for the test: found, left alone, installed (the host restarts into the
// new verified program and the open page reconnects by itself), a manifest at
// the installed version refused, and a tampered package refused while the
// program keeps running.
import { createHash, generateKeyPairSync, sign, type KeyObject } from 'node:crypto';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { chmod, mkdtemp, readFile, readlink, rm, writeFile } from 'node:fs/promises';
import { arch, platform, tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, test, type Host } from '../support/server';

const platformKey = `${platform()}-${arch() === 'x64' ? 'x86_64' : arch() === 'arm64' ? 'aarch64' : arch()}`;

interface Release {
  version: string;
  bytes: Buffer; // what is served
  signedBytes?: Buffer; // what the signature covers (default: the served bytes)
}

interface UpdateServer {
  server: Server;
  origin: string;
  publicKey: string;
  offer(release: Release): void;
}

async function updateServer(): Promise<UpdateServer> {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  let release: Release | null = null;
  const server = createServer((req, res) => {
    if (!release) {
      res.statusCode = 404;
      res.end();
    } else if (req.url === '/update.json') {
      const hash = createHash('sha256').update(release.signedBytes ?? release.bytes).digest('hex');
      const statement = `orlinde-update-v1\nversion ${release.version}\nplatform ${platformKey}\nsha256 ${hash}\n`;
      res.setHeader('Content-Type', 'application/json');
      res.end(
        JSON.stringify({
          version: release.version,
          notes: 'test release',
          pub_date: '2026-12-01T00:00:00Z',
          platforms: {
            [platformKey]: {
              url: `${origin}/packages/orlinde-${release.version}`,
              signature: sign(null, Buffer.from(statement), privateKey as KeyObject).toString('base64'),
            },
          },
        }),
      );
    } else if (req.url === `/packages/orlinde-${release.version}`) {
      res.setHeader('Content-Length', String(release.bytes.length));
      res.end(release.bytes);
    } else {
      res.statusCode = 404;
      res.end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  const jwk = publicKey.export({ format: 'jwk' }) as { x: string };
  return {
    server,
    origin,
    publicKey: Buffer.from(jwk.x, 'base64url').toString('base64'),
    offer: (r) => (release = r),
  };
}

async function openGeneralSettings(page: Page, host: Host): Promise<void> {
  await page.goto(host.firstUrl);
  await expect(page.getByTestId('page-Office')).toBeVisible();
  await page.goto(host.origin + '/settings');
  await expect(page.getByTestId('settings-page')).toBeVisible();
}

const sha = (b: Buffer) => createHash('sha256').update(b).digest('hex');

test('an update is found, left, installed with a restart the page survives; replays and tampering are refused', async ({
  host,
  page,
}) => {
  test.setTimeout(120_000);
  const built = process.env.E2E_SERVER!.split(' ')[0];
  const work = await mkdtemp(join(tmpdir(), 'orlinde-update-'));
  const updates = await updateServer();
  try {
    // The installed program and the new release are the same executable with
    // different trailing bytes, so each file can be told apart.
    const original = await readFile(built);
    const program = join(work, 'orlinde-server');
    await writeFile(program, Buffer.concat([original, Buffer.from('\nrelease 0.1.0\n')]));
    await chmod(program, 0o755);
    const next = Buffer.concat([original, Buffer.from('\nrelease 0.2.0\n')]);
    updates.offer({ version: '0.2.0', bytes: next });
    host.extraArgs = [
      '--update-endpoint', `${updates.origin}/update.json`,
      '--update-key', updates.publicKey,
      '--update-program', program,
    ];
    await host.restart({ 'orlinde-onboarding-completed': 'true' });
    const exe = () => readlink(`/proc/${host.pid}/exe`);
    expect(await exe()).not.toBe(program);

    await openGeneralSettings(page, host);
    const button = page.getByTestId('update-button');
    const line = page.getByTestId('update-line');
    await button.click();
    await expect(line).toHaveText('发现新版本 v0.2.0');
    await expect(button).toHaveText('发现新版本，点击更新');

    // Found but not accepted: leaving the page installs nothing.
    await page.goto(host.origin + '/office');
    await page.goto(host.origin + '/settings');
    await expect(button).toHaveText('发现新版本，点击更新');
    expect(sha(await readFile(program))).not.toBe(sha(next));

    // Accepted: the verified package replaces the program, which restarts on
    // the same address and token; the open page carries on without a reload.
    await button.click();
    await expect.poll(exe, { timeout: 60_000 }).toBe(program);
    expect(sha(await readFile(program))).toBe(sha(next));
    await expect(button).toHaveText('检查更新', { timeout: 30_000 });
    await expect(page.getByTestId('settings-footer')).toHaveText('Orlinde v0.1.0');

    // The same manifest again is at the installed version: refused.
    await button.click();
    await expect(line).toHaveText('更新被拒绝: 版本 0.2.0 不高于已安装过的 0.2.0');

    // A package that is not the signed one: refused, the program runs on.
    const pid = host.pid;
    updates.offer({
      version: '0.3.0',
      bytes: Buffer.concat([next, Buffer.from('tampered')]),
      signedBytes: Buffer.concat([original, Buffer.from('\nrelease 0.3.0\n')]),
    });
    await button.click();
    await expect(line).toHaveText('发现新版本 v0.3.0');
    await button.click();
    await expect(line).toHaveText('更新失败: 更新包签名验证失败，未安装');
    expect(host.pid).toBe(pid);
    expect(await exe()).toBe(program);
    expect(sha(await readFile(program))).toBe(sha(next));
    await page.getByTestId('settings-tab-general').click();
    await expect(page.getByTestId('settings-footer')).toHaveText('Orlinde v0.1.0');
  } finally {
    updates.server.close();
    await rm(work, { recursive: true, force: true });
  }
});
