import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, test, type Host } from '../support/server';

async function put(root: string, files: Record<string, string>): Promise<void> {
  for (const [rel, text] of Object.entries(files)) {
    const full = join(root, rel);
    await mkdir(dirname(full), { recursive: true });
    await writeFile(full, text);
  }
}

function project(host: Host): string {
  return join(host.home, 'Company', 'project');
}

async function openProfile(page: Page, host: Host, tab: string): Promise<void> {
  await page.goto(host.firstUrl);
  await expect(page.getByTestId('page-Office')).toBeVisible();
  await page.goto(host.origin + '/profile');
  await expect(page.getByTestId('profile-page')).toBeVisible();
  await page.getByTestId(`profile-tab-${tab}`).click();
}

test('overview renames the device; roles come from the vault and the role choice survives a reload', async ({
  page,
  host,
}) => {
  const vault = join(project(host), 'vault');
  const notes: Record<string, string> = {};
  for (let i = 0; i < 5; i++) notes[`01-CC专用/n${i}.md`] = 'hello';
  for (let i = 0; i < 2; i++) notes[`02-小黑专用/n${i}.md`] = 'hello';
  await put(vault, notes);
  await host.restart({
    'orlinde-onboarding-completed': 'true',
    'orlinde-vault-config': JSON.stringify({ vaultPath: vault }),
  });

  await openProfile(page, host, 'overview');
  await expect(page.getByTestId('profile-device-id')).toHaveText(/^[0-9a-f-]{36}$/);
  await page.getByTestId('profile-device-name-edit').click();
  await page.getByTestId('profile-device-name-input').fill('  Studio Mac  ');
  await page.getByTestId('profile-device-name-save').click();
  await expect(page.getByTestId('profile-device-renamed')).toHaveText('设备名称已保存');
  await expect(page.getByTestId('profile-device-name')).toHaveText('Studio Mac');
  await expect(page.getByTestId('profile-figure-vault')).toContainText('✅');

  await page.getByTestId('profile-tab-role').click();
  await expect(page.getByTestId('profile-role-percent-0')).toHaveText('100%');
  await expect(page.getByTestId('profile-role-0')).toContainText('CC');
  await expect(page.getByTestId('profile-role-percent-1')).toHaveText('40%');
  await expect(page.getByTestId('profile-role-bar-1')).toHaveAttribute('style', /width: 40%/);
  await expect(page.getByTestId('profile-role-choice')).toHaveText('未手动指定');
  await page.getByTestId('profile-role-select').click();
  await page.getByTestId('profile-role-option-hermes').click();
  await expect(page.getByTestId('profile-role-choice')).toHaveText('Hermes');
  await expect(page.getByTestId('profile-role-override-tag')).toBeVisible();

  await page.reload();
  await page.getByTestId('profile-tab-role').click();
  await expect(page.getByTestId('profile-role-choice')).toHaveText('Hermes');

  // The skills of the best role (cc) were loaded.
  await page.getByTestId('profile-tab-skills').click();
  await expect(page.getByTestId('profile-skill-status-agent-protocol')).toContainText('已加载');
  await expect(page.getByTestId('profile-skill-status-device-identity')).toContainText('已加载');

  await page.getByTestId('profile-tab-knowledge').click();
  await expect(page.getByTestId('profile-index-status')).toHaveText('已索引 7 个文件');
});

test('analysis of a web app, adjusted and kept; a folder outside the project shows the error card', async ({
  page,
  host,
}) => {
  const webApp = join(project(host), 'web-app');
  await put(webApp, {
    'package.json': '{"name":"web-app","private":true}',
    'tsconfig.json': '{}',
    'src/main.ts': 'export const answer = 42;\n',
    'src/app.ts': 'export function app() {}\n',
  });
  await put(host.home, { 'elsewhere/a.txt': 'outside' });
  await host.restart({ 'orlinde-onboarding-completed': 'true' });

  await openProfile(page, host, 'profileAnalysis');
  await expect(page.getByTestId('profile-analysis-idle')).toBeVisible();
  // Without a vault, the knowledge and skills tabs say so.
  await page.getByTestId('profile-tab-monitor').click();
  await expect(page.getByTestId('profile-no-vault')).toBeVisible();
  await page.getByTestId('profile-tab-profileAnalysis').click();

  await page.getByTestId('profile-authorize').click();
  // The dialog opens on the configured project folder.
  await expect(page.getByTestId('profile-folder-input')).toHaveValue(project(host));
  await page.getByTestId('profile-folder-input').fill(webApp);
  await page.getByTestId('profile-start-scan').click();
  await expect(page.getByTestId('profile-industry')).toHaveText('软件开发', { timeout: 15000 });
  await expect(page.getByTestId('profile-project-type')).toHaveText('software development');
  await expect(page.getByTestId('profile-indicators')).toContainText('package.json');
  await expect(page.getByTestId('profile-indicators')).toContainText('tsconfig.json');
  await expect(page.getByTestId('profile-indicators')).toContainText('.ts');
  await expect(page.getByTestId('profile-total-files')).toHaveText('4');

  await page.getByTestId('profile-adjust').click();
  await page.getByTestId('profile-adjust-techStack').fill('Python，Go、 Rust,');
  await page.getByTestId('profile-adjust-save').click();
  await expect(page.getByTestId('profile-tech-stack')).toHaveText('Python, Go, Rust');

  await page.reload();
  await page.getByTestId('profile-tab-profileAnalysis').click();
  await expect(page.getByTestId('profile-tech-stack')).toHaveText('Python, Go, Rust');
  await expect(page.getByTestId('profile-industry')).toHaveText('软件开发');

  // The scan wrote the profile into the configuration file; confirming writes it again.
  await page.getByTestId('profile-confirm').click();
  await expect
    .poll(async () => readFile(join(host.dataDir, 'config', 'config.yaml'), 'utf8').catch(() => ''))
    .toContain('Rust');
  const config = await readFile(join(host.dataDir, 'config', 'config.yaml'), 'utf8');
  expect(config).toContain('userProfile:');
  expect(config).toContain('industry: 软件开发');
  expect(config).toMatch(/^schemaVersion: v1$/m);

  await page.getByTestId('profile-reanalyze').click();
  await page.getByTestId('profile-authorize').click();
  await page.getByTestId('profile-folder-input').fill(join(host.home, 'elsewhere'));
  await page.getByTestId('profile-folder-input').press('Enter');
  await expect(page.getByTestId('profile-analysis-error')).toBeVisible({ timeout: 15000 });
  await expect(page.getByTestId('profile-analysis-error-text')).not.toHaveText('');
  await page.getByTestId('profile-retry').click();
  await expect(page.getByTestId('profile-analysis-idle')).toBeVisible();
});
