import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { mkdir, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, test, type Host } from '../support/server';
import { ipc } from '../support/ipc';

// DeepSeek and the gateway on loopback: the chat test answers "Hello"; the
// gateway's health says version 1.2.3 and every login is refused.
interface Peer {
  server: Server;
  origin: string;
  chats: Array<{ authorization: string; body: { model: string; max_tokens?: number } }>;
}

async function fakePeer(): Promise<Peer> {
  const chats: Peer['chats'] = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      res.setHeader('Content-Type', 'application/json');
      if (req.url === '/chat/completions') {
        chats.push({ authorization: String(req.headers.authorization ?? ''), body: JSON.parse(body) });
        res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: 'Hello' } }] }));
      } else if (req.url === '/health') {
        res.end(JSON.stringify({ status: 'ok', version: '1.2.3' }));
      } else if (req.url === '/api/v1/auth/login') {
        res.statusCode = 401;
        res.end(JSON.stringify({ detail: '邮箱或密码错误' }));
      } else {
        res.statusCode = 404;
        res.end('{}');
      }
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, origin: `http://127.0.0.1:${(server.address() as AddressInfo).port}`, chats };
}

async function put(root: string, files: Record<string, string>): Promise<void> {
  for (const [rel, text] of Object.entries(files)) {
    const full = join(root, rel);
    await mkdir(dirname(full), { recursive: true });
    await writeFile(full, text);
  }
}

const project = (host: Host) => join(host.home, 'Company', 'project');


async function openSettings(page: Page, host: Host, tab: string, first = true): Promise<void> {
  if (first) {
    await page.goto(host.firstUrl);
    await expect(page.getByTestId('page-Office')).toBeVisible();
  }
  await page.goto(host.origin + '/settings');
  await expect(page.getByTestId('settings-page')).toBeVisible();
  await page.getByTestId(`settings-tab-${tab}`).click();
}

test('knowledge tab: a folder without notes, connect, index, search, watch, disconnect across a reload', async ({
  page,
  host,
}) => {
  test.setTimeout(120_000);
  const vault = join(project(host), 'vault');
  const a = '# 电站检修\ntransformer maintenance log';
  const b = 'transformer notes';
  // 1536 bytes in all: "1.5 KB".
  await put(vault, {
    'notes/a.md': a,
    'notes/deep/b.md': b,
    'readme.txt': 'x'.repeat(1536 - Buffer.byteLength(a) - Buffer.byteLength(b)),
  });
  await put(join(project(host), 'plain'), { 'readme.txt': 'no notes' });
  await host.restart({ 'orlinde-onboarding-completed': 'true' });

  await openSettings(page, host, 'vault');
  await expect(page.getByTestId('vault-none')).toContainText('未配置 Vault');
  await page.getByTestId('vault-path').fill(join(project(host), 'plain'));
  await page.getByTestId('vault-path').press('Enter');
  await expect(page.getByTestId('vault-status')).toHaveText('连接失败: Vault 中没有 .md 文件');
  // Nothing was stored: a new visit shows no vault.
  await openSettings(page, host, 'vault', false);
  await expect(page.getByTestId('vault-none')).toBeVisible();

  await page.getByTestId('vault-path').fill(`  ${vault}  `);
  await page.getByTestId('vault-connect').click();
  await expect(page.getByTestId('vault-status')).toHaveText('Vault 已连接');
  await expect(page.getByTestId('vault-index-status')).toHaveText('未索引');
  await expect(page.getByTestId('vault-markdown-files')).toHaveText('2');
  await expect(page.getByTestId('vault-total-size')).toHaveText('1.5 KB');
  await expect(page.getByTestId('vault-rules')).toContainText('04-阿岚笔记 — 所有 Agent 只读');
  await page.getByTestId('tree-notes').click();
  await expect(page.getByTestId('vault-tree')).toContainText('📝 a.md');
  await page.getByTestId('tree-notes/deep').click();
  await expect(page.getByTestId('vault-tree')).toContainText('📝 b.md');

  // The chats' switch is usable at once.
  await page.goto(host.origin + '/chat/legacy');
  await expect(page.getByTestId('knowledge-switch')).toBeEnabled();

  await openSettings(page, host, 'vault', false);
  await expect(page.getByTestId('vault-status')).toHaveText('Vault 已连接');
  await page.getByTestId('vault-reindex').click();
  await expect(page.getByTestId('vault-index-status')).toHaveText('已索引 2 个文件');
  await expect(page.getByTestId('vault-index-summary')).toHaveText('已索引 2 个，跳过 0 个，失败 0 个');

  await page.getByTestId('vault-query').fill('transformer');
  await page.getByTestId('vault-query').press('Enter');
  await expect(page.getByTestId('vault-result-count')).toHaveText('找到 2 个结果');
  await expect(page.getByTestId('vault-result').first().locator('mark').first()).toHaveText('transformer');
  await expect(page.getByTestId('vault-result').first().locator('.vault-result__dot')).toHaveAttribute('title', /^Score: \d+\.\d{3}$/);
  await page.getByTestId('vault-result').first().click();
  await expect(page.getByTestId('source-panel')).toContainText('transformer');
  await page.getByTestId('source-panel-close').click();

  // The watcher sees a new note at its next comparison (every 30 s).
  await page.getByTestId('vault-watcher-toggle').click();
  await expect(page.getByTestId('vault-watcher-status')).toHaveText('运行中（每 30 秒检测）');
  await put(vault, { 'notes/c.md': 'a transformer added later' });
  await expect(page.getByTestId('vault-watcher-count')).toHaveText(/^[1-9]/, { timeout: 45_000 });
  const last = await page.getByTestId('vault-watcher-last').textContent();
  await page.getByTestId('vault-watcher-toggle').click();
  await expect(page.getByTestId('vault-watcher-status')).toHaveText('已停止');
  await expect(page.getByTestId('vault-watcher-last')).toHaveText(last ?? '');

  await page.getByTestId('vault-close').click();
  await expect(page.getByTestId('vault-none')).toContainText('未配置 Vault');
  await page.reload();
  await page.getByTestId('settings-tab-vault').click();
  await expect(page.getByTestId('vault-none')).toContainText('未配置 Vault');
  await page.goto(host.origin + '/chat/legacy');
  await expect(page.getByTestId('knowledge-switch')).toBeDisabled();
});

test('a page opened during a rebuild shows its progress', async ({ page, host, context }) => {
  test.setTimeout(120_000);
  const vault = join(project(host), 'big');
  const notes: Record<string, string> = {};
  for (let i = 0; i < 20000; i++) notes[`d${i % 50}/n${i}.md`] = `note ${i} about turbines and transformers`;
  await put(vault, notes);
  await host.restart({ 'orlinde-onboarding-completed': 'true' });
  await openSettings(page, host, 'vault');
  await page.getByTestId('vault-path').fill(vault);
  await page.getByTestId('vault-connect').click();
  await expect(page.getByTestId('vault-status')).toHaveText('Vault 已连接', { timeout: 20_000 });
  await page.getByTestId('vault-reindex').click();
  await expect(page.getByTestId('vault-index-progress')).toBeVisible();

  const second = await context.newPage();
  await openSettings(second, host, 'vault', false);
  await expect(second.getByTestId('vault-index-status')).toHaveText('⟳ 正在索引…');
  await expect(second.getByTestId('vault-index-progress')).toContainText('/ 20000');
  await expect(second.getByTestId('vault-index-status')).toHaveText('已索引 20000 个文件', { timeout: 90_000 });
  await second.close();
});

test('model tab: the key is checked, tested against DeepSeek in both modes, and deleting it reaches the status bar', async ({
  page,
  host,
}) => {
  const peer = await fakePeer();
  try {
    await host.restart({
      'orlinde-onboarding-completed': 'true',
      'orlinde-model-config': JSON.stringify({ configured: true, provider: 'deepseek', model: 'deepseek-chat' }),
    });
    await page.goto(host.firstUrl);
    await expect(page.getByTestId('page-Office')).toBeVisible();
    await ipc(page, 'safety.setLevel', { level: 'basic' });
    await ipc(page, 'models.updateClientConfig', { endpoint: peer.origin + '/chat/completions' });
    await openSettings(page, host, 'model', false);
    await expect(page.getByTestId('current-provider')).toHaveText('未配置');
    await expect(page.getByTestId('status-api')).toHaveText('API 异常');

    await page.getByTestId('api-key-input').fill('k'.repeat(19));
    await page.getByTestId('api-key-save').click();
    await expect(page.getByTestId('api-key-status')).toHaveText('Key 格式无效');
    await page.getByTestId('api-key-test').click();
    await expect(page.getByTestId('status-api')).toHaveText('API 异常');
    expect(peer.chats).toHaveLength(0);

    const key = 'sk-' + 'e2e0'.repeat(6);
    await page.getByTestId('api-key-input').fill(`  ${key} `);
    await page.getByTestId('api-key-input').press('Enter');
    await expect(page.getByTestId('api-key-status')).toHaveText('已保存');
    await expect(page.getByTestId('status-api')).toHaveText('API 正常');
    await expect(page.getByTestId('api-key-status')).toBeHidden({ timeout: 4_000 });

    await page.getByTestId('api-key-test').click();
    await expect(page.getByTestId('api-key-status')).toHaveText('连接成功', { timeout: 15_000 });
    expect(peer.chats[0].authorization).toBe(`Bearer ${key}`);
    expect(peer.chats[0].body.max_tokens).toBe(10);

    // In gateway mode the key still goes to DeepSeek (no gateway is set up here).
    await ipc(page, 'models.setConnectMode', { mode: 'gateway' });
    await expect(page.getByTestId('api-key-status')).toBeHidden({ timeout: 5_000 });
    await page.getByTestId('api-key-test').click();
    await expect(page.getByTestId('api-key-status')).toHaveText('连接成功', { timeout: 15_000 });
    expect(peer.chats).toHaveLength(2);

    // The key shows on the model page too, and deleting it here reaches the status bar at once.
    await page.getByTestId('api-key-delete').click();
    await expect(page.getByTestId('api-key-input')).toHaveValue('');
    await expect(page.getByTestId('status-api')).toHaveText('API 异常');
    await page.reload();
    await page.getByTestId('settings-tab-model').click();
    await expect(page.getByTestId('api-key-input')).toHaveValue('');
    await expect(page.getByTestId('api-key-delete')).toBeDisabled();
  } finally {
    peer.server.close();
  }
});

test('general, security, container and roles tabs', async ({ page, host }) => {
  await host.restart({ 'orlinde-onboarding-completed': 'true' });
  await openSettings(page, host, 'general');
  const labels = await page.locator('.settings-tab').allTextContents();
  expect(labels).toEqual([
    '⚙️通用',
    '🔗连接',
    '👤账户',
    '🤖模型配置',
    '🛡️安全策略',
    '📚知识库',
    '🐳Docker 容器',
    '\u{1F9D1}\u{1F91D}\u{1F9D1}角色',
  ]);
  await expect(page.getByTestId('settings-footer')).toHaveText('Orlinde v0.1.0');
  await expect(page.getByTestId('update-button')).toHaveText('检查更新');

  // A name of ideographic spaces keeps the old name and the input open.
  const before = await page.getByTestId('device-name').textContent();
  await page.getByTestId('device-name-edit').click();
  await page.getByTestId('device-name-input').fill('\u3000\u3000');
  await page.getByTestId('device-name-save').click();
  await expect(page.getByTestId('device-name-input')).toBeVisible();
  await page.getByTestId('device-name-cancel').click();
  await expect(page.getByTestId('device-name')).toHaveText(before ?? '');
  await page.getByTestId('device-name-edit').click();
  await page.getByTestId('device-name-input').fill('  Studio  ');
  await page.getByTestId('device-name-input').press('Enter');
  await expect(page.getByTestId('device-name')).toHaveText('Studio');
  await expect(page.getByTestId('device-notice')).toHaveText('设备名称已保存');

  await page.getByTestId('settings-tab-docker').click();
  await expect(page.getByTestId('container-state')).toHaveText('未构建');
  await expect(page.getByTestId('container-none')).toHaveText('未构建');

  await page.getByTestId('settings-tab-roles').click();
  await expect(page.locator('[data-testid^="role-card-"]')).toHaveCount(7);
  await expect(page.getByTestId('role-card-wechat-bot')).toBeVisible();
  const ccDefault = await page.getByTestId('role-input-cc').getAttribute('placeholder');
  await page.getByTestId('role-input-cc').fill('\u3000 ');
  await page.getByTestId('role-save-cc').click();
  await expect(page.getByTestId('roles-notice')).toHaveText('角色已保存');
  await expect(page.getByTestId('role-input-cc')).toHaveValue(ccDefault ?? '');
  await page.getByTestId('role-input-hermes').fill('  侦探  ');
  await page.getByTestId('role-input-hermes').press('Enter');
  await expect(page.getByTestId('role-input-hermes')).toHaveValue('侦探');
  await expect(page.getByTestId('role-save-hermes')).toBeDisabled();

  await page.getByTestId('settings-tab-general').click();
  await page.getByTestId('settings-lang-en').click();
  await expect(page.getByTestId('settings-tab-general')).toHaveText('⚙️General');
  await page.getByTestId('settings-lang-zh-CN').click();

  await page.getByTestId('settings-tab-security').click();
  await ipc(page, 'safety.setLevel', { level: 'strict' });
  await page.getByTestId('settings-tab-general').click();
  await page.getByTestId('settings-tab-security').click();
  await expect(page.getByTestId('safety-level')).toHaveText('严格隔离');
  await page.getByTestId('safety-reconfigure').click();
  await expect(page).toHaveURL(/\/safety-guide\?from=settings$/);
  // The level is not loosened before the user chooses in the guide.
  const config = await ipc<Record<string, unknown>>(page, 'safety.config');
  expect(config).toMatchObject({ level: 'strict', fileAccess: 'app', networkAccess: 'local', configured: true });
});

test('connection and account tabs against a gateway on loopback', async ({ page, host }) => {
  const peer = await fakePeer();
  try {
    await host.restart({ 'orlinde-onboarding-completed': 'true' });
    await openSettings(page, host, 'connection');
    await page.getByTestId('mode-gateway').click();
    await expect(page.getByTestId('mode-gateway')).toHaveClass(/settings-mode--active/);
    await page.getByTestId('gateway-url').fill(peer.origin);
    await page.getByTestId('gateway-test').click();
    await expect(page.getByTestId('gateway-test-result')).toHaveText('网关连接正常 (v1.2.3)');
    await expect(page.getByTestId('gateway-test-result')).toBeHidden({ timeout: 8_000 });

    await page.getByTestId('settings-tab-account').click();
    await page.getByTestId('login-email').fill('me@example.com');
    await page.getByTestId('login-password').fill('secret-password');
    await page.getByTestId('login-submit').click();
    await expect(page.getByTestId('account-message')).toBeVisible();
    // The password is never shown again after a failure.
    await expect(page.getByTestId('login-password')).toHaveValue('');
    await expect(page.getByTestId('login-email')).toHaveValue('me@example.com');
  } finally {
    peer.server.close();
  }
});
