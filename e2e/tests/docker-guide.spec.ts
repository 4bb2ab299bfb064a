import { createServer, type Server } from 'node:http';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, test, type Host } from '../support/server';

// A Docker Engine on the rootless socket ($XDG_RUNTIME_DIR/docker.sock) that
// the server host finds there: version 24.0.7, no image, no container.
interface Engine {
  dir: string;
  server: Server | null;
  paths: string[];
}

async function engineDir(): Promise<Engine> {
  return { dir: await mkdtemp(join(tmpdir(), 'orlinde-e2e-run-')), server: null, paths: [] };
}

async function listen(engine: Engine): Promise<void> {
  engine.server = createServer((req, res) => {
    const path = (req.url ?? '').replace(/^\/v1\.\d+/, '').split('?')[0];
    engine.paths.push(path);
    res.setHeader('Content-Type', 'application/json');
    if (path === '/version') {
      res.end(JSON.stringify({ Version: '24.0.7' }));
    } else {
      res.statusCode = 404;
      res.end(JSON.stringify({ message: 'No such image' }));
    }
  });
  await new Promise<void>((resolve) => engine.server!.listen(join(engine.dir, 'docker.sock'), resolve));
}

async function close(engine: Engine): Promise<void> {
  if (engine.server) await new Promise<void>((resolve) => engine.server!.close(() => resolve()));
  await rm(engine.dir, { recursive: true, force: true });
}

async function openGuide(page: import('@playwright/test').Page, host: Host, engine: Engine): Promise<void> {
  // A PATH without a `docker` client: with one, no engine reads as a stopped one.
  host.extraEnv = { XDG_RUNTIME_DIR: engine.dir, PATH: '/usr/bin:/bin' };
  await host.restart({ 'orlinde-onboarding-completed': 'true' });
  await page.goto(host.firstUrl);
  await expect(page.getByTestId('page-Office')).toBeVisible();
  await page.goto(host.origin + '/docker-guide');
}

test('no engine: detection says so, the Linux guide follows, skipping leads to the chat', async ({ page, host }) => {
  const engine = await engineDir();
  try {
    await openGuide(page, host, engine);
    await expect(page.getByTestId('docker-detecting')).toContainText('正在检测 Docker…');
    // 2000 ms before asking, then a refused connection answers at once.
    await expect(page.getByTestId('docker-not-installed')).toContainText('Docker 未安装', { timeout: 6000 });
    await page.getByTestId('docker-install').click();
    await expect(page.getByTestId('docker-guide-linux')).toContainText('在 Linux 上安装 Docker Engine：');
    await expect(page.getByTestId('docker-guide-linux').getByRole('link')).toHaveAttribute('target', '_blank');
    await page.getByTestId('docker-skip').click();
    await expect(page).toHaveURL(/\/chat$/);
  } finally {
    await close(engine);
  }
});

test('a running engine: step three, and a build that leaves no image opens the commands', async ({ page, host }) => {
  test.setTimeout(60_000);
  const engine = await engineDir();
  try {
    await listen(engine);
    await openGuide(page, host, engine);
    await expect(page.getByTestId('docker-running')).toContainText('Docker 已安装并正在运行', { timeout: 6000 });
    await expect(page.getByTestId('docker-version')).toHaveText('版本: 24.0.7');
    // 800 ms later: step three, with the image looked for.
    await expect(page.getByTestId('docker-build-ready')).toContainText('已准备好构建 Orlinde 容器镜像。');
    await page.getByTestId('docker-build').click();
    await expect(page.getByTestId('docker-build-building')).toContainText('正在构建容器镜像…');
    await expect(page.getByTestId('docker-message')).toHaveText(
      '无法自动检测构建状态。请在终端中运行以下 CLI 命令。',
      { timeout: 12_000 },
    );
    await expect(page.getByTestId('docker-setup-commands')).toBeVisible();
    await expect(page.getByTestId('docker-setup-2')).toHaveText(
      '$ docker run -d --name orlinde -p 127.0.0.1:3000:80 -v orlinde-data:/var/lib/orlinde orlinde:latest📋',
    );
    expect(engine.paths).toContain('/images/orlinde:latest/json');
    await page.getByTestId('docker-start-using').click();
    await expect(page).toHaveURL(/\/chat$/);
  } finally {
    await close(engine);
  }
});
