import type { Page } from '@playwright/test';
import { expect, test, type Host } from '../support/server';
import { ipc } from '../support/ipc';

interface Stored {
  level: string;
  fileAccess: string;
  networkAccess: string;
  configured: boolean;
  projectDirectory: string;
}

async function stored(page: Page): Promise<Omit<Stored, 'projectDirectory'>> {
  const c = await ipc<Stored>(page, 'safety.config');
  return { level: c.level, fileAccess: c.fileAccess, networkAccess: c.networkAccess, configured: c.configured };
}

async function openGuide(page: Page, host: Host, query = ''): Promise<void> {
  await page.goto(host.firstUrl);
  await expect(page.getByTestId('page-Office')).toBeVisible();
  await page.goto(host.origin + '/safety-guide' + query);
  await expect(page.getByTestId('safety-step-1')).toBeVisible();
}

test.beforeEach(async ({ host }) => {
  await host.restart({ 'orlinde-onboarding-completed': 'true' });
});

test('confirming untouched stores the standard preset and leads to the first-run tasks', async ({ page, host }) => {
  await openGuide(page, host);
  await expect(page.getByTestId('safety-step-1')).toContainText('欢迎使用 Orlinde');
  await page.getByTestId('safety-next').click();
  await expect(page.getByTestId('safety-step-2')).toContainText('选择安全级别');
  for (const [id, text] of [
    ['basic', '🟢基础保护允许访问文件和网络，适合个人使用'],
    ['standard', '🟡标准防护限制敏感文件访问，推荐大多数用户'],
    ['strict', '🔴严格隔离隔离运行，仅允许必要的网络通信'],
    ['custom', '⚙️自定义自行配置安全选项'],
  ])
    await expect(page.getByTestId(`safety-card-${id}`)).toHaveText(text);
  await expect(page.getByTestId('safety-card-standard')).toHaveAttribute('aria-pressed', 'true');
  await expect(page.getByTestId('safety-custom-panel')).toHaveCount(0);
  await page.getByTestId('safety-confirm').click();
  await expect(page).toHaveURL(/\/auto-tasks$/);
  expect(await stored(page)).toEqual({ level: 'standard', fileAccess: 'project', networkAccess: 'api', configured: true });
});

test('the custom panel keeps its values while closed, and back keeps the card', async ({ page, host }) => {
  await openGuide(page, host);
  await page.getByTestId('safety-next').click();
  await page.getByTestId('safety-card-custom').click();
  await expect(page.getByTestId('safety-custom-panel')).toBeVisible();
  await expect(page.getByTestId('safety-file-project')).toHaveAttribute('aria-checked', 'true');
  await expect(page.getByTestId('safety-net-api')).toHaveAttribute('aria-checked', 'true');
  await page.getByTestId('safety-net-local').click();
  await page.getByTestId('safety-card-strict').click();
  await expect(page.getByTestId('safety-custom-panel')).toHaveCount(0);
  await page.getByTestId('safety-card-custom').click();
  await expect(page.getByTestId('safety-file-project')).toHaveAttribute('aria-checked', 'true');
  await expect(page.getByTestId('safety-net-local')).toHaveAttribute('aria-checked', 'true');

  await page.getByTestId('safety-back').click();
  await expect(page.getByTestId('safety-step-1')).toBeVisible();
  await page.getByTestId('safety-next').click();
  await expect(page.getByTestId('safety-card-custom')).toHaveAttribute('aria-pressed', 'true');
  await expect(page.getByTestId('safety-net-local')).toHaveAttribute('aria-checked', 'true');
  // Nothing is written before the user confirms.
  expect((await stored(page)).configured).toBe(false);
  await page.getByTestId('safety-confirm').click();
  await expect(page).toHaveURL(/\/auto-tasks$/);
  expect(await stored(page)).toEqual({ level: 'custom', fileAccess: 'project', networkAccess: 'local', configured: true });
});

test('confirming custom untouched stores the panel defaults', async ({ page, host }) => {
  await openGuide(page, host);
  await page.getByTestId('safety-next').click();
  await page.getByTestId('safety-card-custom').click();
  await page.getByTestId('safety-confirm').click();
  await expect(page).toHaveURL(/\/auto-tasks$/);
  expect(await stored(page)).toEqual({ level: 'custom', fileAccess: 'project', networkAccess: 'api', configured: true });
});

test('reconfiguring from the settings keeps the level until a choice and returns there', async ({ page, host }) => {
  await page.goto(host.firstUrl);
  await expect(page.getByTestId('page-Office')).toBeVisible();
  await ipc(page, 'safety.setLevel', { level: 'strict' });
  await ipc(page, 'safety.setProjectDirectory', { projectDirectory: '/srv/orlinde-work' });
  await page.goto(host.origin + '/settings');
  await page.getByTestId('settings-tab-security').click();
  await page.getByTestId('safety-reconfigure').click();
  await expect(page.getByTestId('safety-step-1')).toBeVisible();
  // Not loosened in between: still strict and configured.
  expect(await stored(page)).toEqual({ level: 'strict', fileAccess: 'app', networkAccess: 'local', configured: true });

  await page.getByTestId('safety-next').click();
  // The project choice shows the folder and lets the user change it.
  await expect(page.getByTestId('safety-project-dir')).toHaveText('/srv/orlinde-work/');
  await page.getByTestId('safety-card-strict').click();
  await expect(page.getByTestId('safety-project')).toHaveCount(0);
  await page.getByTestId('safety-card-custom').click();
  await expect(page.getByTestId('safety-project-dir')).toHaveText('/srv/orlinde-work/');
  page.once('dialog', (d) => void d.accept('/srv/elsewhere'));
  await page.getByTestId('safety-project-change').click();
  await expect(page.getByTestId('safety-project-dir')).toHaveText('/srv/elsewhere');
  await page.getByTestId('safety-net-all').click();
  await page.getByTestId('safety-confirm').click();
  await expect(page).toHaveURL(/\/settings$/);
  const c = await ipc<Stored>(page, 'safety.config');
  expect(c).toMatchObject({
    level: 'custom',
    fileAccess: 'project',
    networkAccess: 'all',
    configured: true,
    projectDirectory: '/srv/elsewhere/',
  });
  await page.getByTestId('settings-tab-security').click();
  await expect(page.getByTestId('safety-level')).toHaveText('自定义');
});
