import type { Page } from '@playwright/test';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, test, type Host } from '../support/server';

// Opens the program past onboarding (a new run needs its new token first).
async function openOffice(page: Page, host: Host, first = true) {
  await page.goto(host.firstUrl);
  if (first) await page.getByTestId('skip-onboarding').click();
  await expect(page.getByTestId('page-Office')).toBeVisible();
  await expect(page.getByTestId('desk-boss')).toBeVisible();
}

async function createAgent(page: Page, name: string): Promise<string> {
  await page.getByTestId('office-add-agent').click();
  await expect(page).toHaveURL((u) => u.pathname === '/agents/create');
  await page.getByTestId('create-agent-name').fill(name);
  await page.getByTestId('create-agent-save').click();
  await expect(page.getByTestId('create-agent-saved')).toContainText('智能体已创建');
  await expect(page).toHaveURL((u) => u.pathname === '/office');
  const desk = page.locator('[data-testid^="desk-custom_"]').filter({ hasText: name.trim() });
  await expect(desk).toHaveCount(1);
  return (await desk.getAttribute('data-testid'))!.slice('desk-'.length);
}

test('a created agent gets a desk that survives a restart and opens its chat', async ({ page, host }) => {
  await openOffice(page, host);
  await expect(page.getByTestId('office-row-side').locator('[data-testid^="desk-name-"]')).toHaveText(['闪电']);
  const id = await createAgent(page, ' Ada ');
  expect(id).toMatch(/^custom_\d+_[0-9a-z]{1,7}$/);
  await expect(page.getByTestId(`desk-name-${id}`)).toHaveText('Ada');
  await expect(page.getByTestId(`desk-${id}`)).toContainText('自定义智能体');

  await host.restart();
  await openOffice(page, host, false);
  await page.getByTestId(`desk-${id}`).click();
  await expect(page).toHaveURL((u) => u.pathname === '/chat' && u.searchParams.get('agent') === id);
});

test('deleting asks first: declining keeps the desk, accepting removes it for good', async ({ page, host }) => {
  await openOffice(page, host);
  const id = await createAgent(page, 'Ada');
  const messages: string[] = [];

  page.once('dialog', (d) => {
    messages.push(d.message());
    void d.dismiss();
  });
  await page.getByTestId(`desk-delete-${id}`).click();
  await expect.poll(() => messages.length).toBe(1);
  expect(messages[0]).toBe('确定要删除智能体「Ada」吗？');
  await expect(page.getByTestId(`desk-${id}`)).toBeVisible();
  // The ✕ is not a click on the desk.
  await expect(page).toHaveURL((u) => u.pathname === '/office');

  page.once('dialog', (d) => void d.accept());
  await page.getByTestId(`desk-delete-${id}`).click();
  await expect(page.getByTestId(`desk-${id}`)).toHaveCount(0);

  await host.restart();
  await openOffice(page, host, false);
  await expect(page.getByTestId(`desk-${id}`)).toHaveCount(0);
});

test('keyboard: Enter on a desk\'s ✕ only asks to delete; Enter and Space open a desk', async ({ page, host }) => {
  await openOffice(page, host);
  const id = await createAgent(page, 'Ada');
  const dialogs: string[] = [];

  // Declined with the keyboard's answer: the desk stays and nothing opened behind the dialog.
  page.once('dialog', (d) => {
    dialogs.push(d.message());
    void d.dismiss();
  });
  await page.getByTestId(`desk-delete-${id}`).focus();
  await page.keyboard.press('Enter');
  await expect.poll(() => dialogs.length).toBe(1);
  await page.waitForTimeout(300);
  await expect(page).toHaveURL((u) => u.pathname === '/office');
  await expect(page.getByTestId(`desk-${id}`)).toBeVisible();

  // Space on the ✕ is the ✕'s too; accepted, only the agent goes.
  page.once('dialog', (d) => {
    dialogs.push(d.message());
    void d.accept();
  });
  await page.getByTestId(`desk-delete-${id}`).focus();
  await page.keyboard.press('Space');
  await expect(page.getByTestId(`desk-${id}`)).toHaveCount(0);
  expect(dialogs).toEqual(['确定要删除智能体「Ada」吗？', '确定要删除智能体「Ada」吗？']);
  await expect(page).toHaveURL((u) => u.pathname === '/office');

  for (const key of ['Enter', 'Space']) {
    await page.goto(host.origin + '/office');
    await page.getByTestId('desk-cc').focus();
    await page.keyboard.press(key);
    await expect(page).toHaveURL((u) => u.pathname === '/chat', { timeout: 5000 });
  }
});

test('two tabs share one list: each sees the other’s agents and neither overwrites them', async ({
  page,
  context,
  host,
}) => {
  await openOffice(page, host);
  const other = await context.newPage();
  await other.goto(host.origin + '/office');
  await expect(other.getByTestId('desk-boss')).toBeVisible();

  const ada = await createAgent(page, 'Ada');
  await expect(other.getByTestId(`desk-${ada}`)).toBeVisible();
  const bob = await createAgent(other, 'Bob');
  await expect(page.getByTestId(`desk-${bob}`)).toBeVisible();

  await host.restart();
  await openOffice(page, host, false);
  await expect(page.getByTestId(`desk-${ada}`)).toBeVisible();
  await expect(page.getByTestId(`desk-${bob}`)).toBeVisible();
});

test('desk clicks: lightning is inert, Hei opens the researcher, the boss opens the settings', async ({
  page,
  host,
}) => {
  await openOffice(page, host);
  await expect(page.getByTestId('desk-lightning')).toHaveAttribute('data-status', 'inactive');
  await page.getByTestId('desk-lightning').click();
  await expect(page).toHaveURL((u) => u.pathname === '/office');
  await expect(page.getByTestId('page-Office')).toBeVisible();

  await page.getByTestId('desk-hei').click();
  await expect(page).toHaveURL((u) => u.pathname === '/chat' && u.searchParams.get('agent') === 'researcher');

  await page.getByTestId('office-switch').click();
  await expect(page).toHaveURL((u) => u.pathname === '/office');
  await page.getByTestId('desk-boss').click();
  await expect(page).toHaveURL((u) => u.pathname === '/settings');

  // The desks follow the language at once.
  await page.getByTestId('nav-office').click();
  await page.getByTestId('language-toggle').click();
  await expect(page.getByTestId('desk-name-boss')).toHaveText('Lan');
  await page.getByTestId('language-toggle').click();
  await expect(page.getByTestId('desk-name-boss')).toHaveText('阿岚');
});

test('the create page keeps the radio rule and takes a folder’s own name', async ({ page, host }) => {
  const folder = await mkdtemp(join(tmpdir(), 'orlinde-kb-'));
  try {
    await mkdir(join(folder, 'research-notes'));
    await writeFile(join(folder, 'research-notes', 'a.md'), '# a');
    await openOffice(page, host);
    await page.getByTestId('office-add-agent').click();
    await expect(page.getByTestId('create-agent-save')).toBeDisabled();
    await page.getByTestId('create-agent-name').fill('   ');
    await expect(page.getByTestId('create-agent-save')).toBeDisabled();

    const chooser = page.waitForEvent('filechooser');
    await page.getByTestId('create-agent-browse').click();
    await (await chooser).setFiles(join(folder, 'research-notes'));
    await expect(page.getByTestId('create-agent-kb')).toHaveValue('research-notes');

    await page.getByTestId('create-agent-mode-custom').check();
    await page.getByTestId('create-agent-file-access').selectOption('project');
    await page.getByTestId('create-agent-mode-inherit').check();
    await expect(page.getByTestId('create-agent-custom')).toHaveCount(0);
    await page.getByTestId('create-agent-mode-custom').check();
    await expect(page.getByTestId('create-agent-file-access')).toHaveValue('inherit');
    await page.getByTestId('create-agent-icon-11').click();
    await page.getByTestId('create-agent-name').fill('Octo');
    await page.getByTestId('create-agent-save').click();
    await expect(page.getByTestId('create-agent-saved')).toBeVisible();
    await expect(page.getByTestId('create-agent-save')).toHaveCount(0);
    await expect(page).toHaveURL((u) => u.pathname === '/office');
    const desk = page.locator('[data-testid^="desk-custom_"]').filter({ hasText: 'Octo' });
    await expect(desk).toContainText('🐙');
  } finally {
    await rm(folder, { recursive: true, force: true });
  }
});

test('seeded tasks: counts, sections, filters and the history time', async ({ page, host }) => {
  await openOffice(page, host);
  const at905 = new Date(2026, 0, 2, 9, 5).getTime();
  const task = (id: string, status: string, progress: number, extra: object = {}) => ({
    title: `T-${id}`,
    agentId: 'cc',
    agentName: 'CC',
    status,
    progress,
    id,
    createdAt: at905 - 60_000,
    ...extra,
  });
  const tasks = [
    task('task_1_q', 'queued', 0),
    task('task_2_r', 'running', 40),
    task('task_3_c', 'completed', 100, { completedAt: at905 }),
    task('task_4_f', 'failed', 10, { completedAt: at905 }),
    { broken: true },
  ];
  await host.restart({ orlinde_tasks: JSON.stringify(tasks) });
  await openOffice(page, host, false);
  await page.getByTestId('nav-tasks').click();
  await expect(page.getByTestId('nav-tasks')).toHaveAttribute('aria-current', 'page');

  await expect(page.getByTestId('task-filter-all')).toHaveText('全部 4');
  await expect(page.getByTestId('task-filter-running')).toHaveText('进行中 2');
  await expect(page.getByTestId('task-filter-completed')).toHaveText('已完成 1');
  await expect(page.getByTestId('task-task_1_q')).toContainText('⏳');
  await expect(page.getByTestId('task-task_2_r')).toContainText('🔄');
  await expect(page.getByTestId('task-task_2_r')).toContainText('40%');
  await expect(page.getByTestId('history-task_3_c')).toContainText('09:05');
  await expect(page.getByTestId('task-agent-status-hei')).toHaveText('离线');

  await page.getByTestId('task-filter-running').click();
  await expect(page.getByTestId('task-history')).toHaveCount(0);
  await expect(page.getByTestId('task-active')).toBeVisible();
  await page.getByTestId('task-filter-completed').click();
  await expect(page.getByTestId('task-active')).toHaveCount(0);
  await expect(page.getByTestId('task-history')).toBeVisible();
});

test('top bar: active page, switch, connection mode and model kept across a restart, language back to zh-CN', async ({
  page,
  host,
}) => {
  await openOffice(page, host);
  await expect(page.getByTestId('nav-office')).toHaveAttribute('aria-current', 'page');
  await expect(page.getByTestId('office-switch')).toHaveText('💬 传统模式');
  await page.getByTestId('office-switch').click();
  await expect(page).toHaveURL((u) => u.pathname === '/chat/legacy');
  await expect(page.getByTestId('top-bar')).toHaveCount(0);
  await page.goto(host.origin + '/tasks');
  await expect(page.getByTestId('office-switch')).toHaveText('🏢 办公室');

  await expect(page.getByTestId('connect-mode')).toHaveText('💻 本地');
  await page.getByTestId('connect-mode').click();
  await expect(page.getByTestId('connect-mode')).toHaveText('☁️ 网关');
  await page.getByTestId('model-select').selectOption('deepseek-reasoner');
  await expect(page.getByTestId('model-select')).toHaveValue('deepseek-reasoner');

  await page.getByTestId('language-toggle').click();
  await expect(page.getByTestId('language-toggle')).toHaveText('中文');
  await expect(page.getByTestId('nav-tasks')).toHaveText('Tasks');
  await page.getByTestId('language-toggle').click();
  await expect(page.getByTestId('language-toggle')).toHaveText('EN');
  await expect(page.getByTestId('nav-tasks')).toHaveText('任务');
  await page.getByTestId('language-toggle').click();

  await host.restart();
  await openOffice(page, host, false);
  await expect(page.getByTestId('language-toggle')).toHaveText('EN');
  await expect(page.getByTestId('connect-mode')).toHaveText('☁️ 网关');
  await expect(page.getByTestId('model-select')).toHaveValue('deepseek-reasoner');
  // No DeepSeek key was saved in this test: the entry says so.
  await expect(page.getByTestId('model-select').locator('option:checked')).toHaveText(
    'DeepSeek Reasoner · DeepSeek (未配置)',
  );
});

test('status bar: idle agents, and the model indicators follow the key’s presence', async ({ page, host }) => {
  await openOffice(page, host);
  await expect(page.getByTestId('status-agents')).toHaveText('Agent 空闲');
  await expect(page.getByTestId('status-model')).toHaveText('未连接');
  await expect(page.getByTestId('status-api')).toHaveText('API 异常');
  await expect(page.getByTestId('status-version')).toHaveText('v0.1.0');

  await host.restart({ orlinde_api_key: 'sk-' + 'a'.repeat(32) });
  await openOffice(page, host, false);
  await expect(page.getByTestId('status-model')).toHaveText('已连接');
  await expect(page.getByTestId('status-api')).toHaveText('API 正常');
});

test('with the store full, creating shows the store’s error and never “智能体已创建”', async ({ page, host }) => {
  await openOffice(page, host);
  const ada = await createAgent(page, 'Ada');
  await host.restart(undefined, { storeLeft: 64 });
  await openOffice(page, host, false);
  await page.getByTestId('office-add-agent').click();
  await page.getByTestId('create-agent-name').fill('Bob');
  await page.getByTestId('create-agent-save').click();
  await expect(page.getByTestId('create-agent-error')).toHaveText('本地存储空间已满');
  await expect(page.getByTestId('create-agent-saved')).toHaveCount(0);
  await expect(page.getByTestId('create-agent-save')).toBeEnabled();
  // The same failure in the English interface reads in English.
  await page.getByTestId('language-toggle').click();
  await page.getByTestId('create-agent-save').click();
  await expect(page.getByTestId('create-agent-error')).toHaveText('Local storage is full');
  await page.getByTestId('create-agent-cancel').click();
  await expect(page.getByTestId(`desk-${ada}`)).toBeVisible();
  await expect(page.locator('[data-testid^="desk-custom_"]')).toHaveCount(1);
});
