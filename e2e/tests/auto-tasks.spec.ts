import { execFileSync } from 'node:child_process';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { expect, test } from '../support/server';

// The network level admits only loopback, so the reachability probe is
// refused before it leaves the machine; files may be read anywhere.
const LOCAL_ONLY = JSON.stringify({ level: 'custom', fileAccess: 'all', networkAccess: 'local', configured: true });

test('the first-run tasks scan the project folder, back up the safety record and lead to the group chat', async ({
  page,
  host,
}) => {
  const project = join(host.home, 'Company/project');
  await mkdir(join(project, 'docs'), { recursive: true });
  for (let i = 0; i < 3; i++) await writeFile(join(project, `docs/n${i}.md`), '# note\n');
  await writeFile(join(project, 'README'), 'readme\n');
  await host.restart({ 'orlinde-onboarding-completed': 'true', 'orlinde-safety-config': LOCAL_ONLY });
  await page.goto(host.firstUrl);
  await expect(page.getByTestId('page-Office')).toBeVisible();
  await page.goto(host.origin + '/auto-tasks');

  await expect(page.getByTestId('auto-tasks')).toContainText('正在初始化 Orlinde');
  await expect(page.getByTestId('auto-task-env')).toHaveAttribute('data-status', /running|done/);
  await expect(page.getByTestId('auto-tasks-start')).toBeVisible({ timeout: 15000 });
  for (const id of ['env', 'scan', 'role', 'skills', 'backup'])
    await expect(page.getByTestId(`auto-task-${id}`)).toHaveAttribute('data-status', 'done');
  await expect(page.getByTestId('auto-task-result-env')).toHaveText('浏览器');
  await expect(page.getByTestId('auto-task-result-scan')).toHaveText('4 文件, 1 目录');
  await expect(page.getByTestId('auto-task-result-role')).toHaveText('角色_文档编写者');
  await expect(page.getByTestId('auto-task-result-skills')).toHaveText('文档编辑 / 格式转换 / 内容审阅');

  // The backup is the stored text, unchanged.
  const stored = (key: string) =>
    execFileSync('sqlite3', [join(host.dataDir, 'localstore.sqlite3'), `SELECT CAST(value AS TEXT) FROM items WHERE key = '${key}'`])
      .toString()
      .trim();
  expect(stored('orlinde-safety-config-backup')).toBe(LOCAL_ONLY);
  expect(stored('orlinde-autotasks-completed')).toBe('true');

  await page.getByTestId('auto-tasks-start').click();
  await expect(page).toHaveURL((url) => url.pathname === '/chat');
});
