import type { Page } from '@playwright/test';
import { expect, test, type Host } from '../support/server';

// Collects what the page must never do: break the content-security policy or
// throw uncaught.
function watchForFaults(page: Page): string[] {
  const faults: string[] = [];
  page.on('pageerror', (e) => faults.push(`pageerror: ${e.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error' && /Content.Security.Policy|Refused to/i.test(msg.text())) {
      faults.push(`csp: ${msg.text()}`);
    }
  });
  return faults;
}

async function open(page: Page, host: Host, path: string) {
  await page.goto(host.origin + path);
}

async function expectPage(page: Page, name: string, path: string) {
  await expect(page.getByTestId(`page-${name}`)).toBeVisible();
  await expect(page).toHaveURL((url) => url.pathname === path);
}

async function expectBars(page: Page, shown: boolean) {
  for (const id of ['top-bar', 'status-bar']) {
    if (shown) await expect(page.getByTestId(id)).toBeVisible();
    else await expect(page.getByTestId(id)).toHaveCount(0);
  }
  await expect(page.getByTestId('installation-slot')).toBeAttached();
}

test('a fresh profile lands on onboarding from any address, without the bars', async ({ page, host }) => {
  const faults = watchForFaults(page);
  await page.goto(host.firstUrl);
  await expectPage(page, 'Onboarding', '/onboarding');
  // The access token does not stay in the address bar.
  expect(new URL(page.url()).search).toBe('');
  await expectBars(page, false);
  await expect(page.getByTestId('skip-onboarding')).toHaveText('跳过引导，直接使用');

  for (const path of ['/', '/office', '/settings', '/chat?agent=cc', '/nowhere']) {
    await open(page, host, path);
    await expectPage(page, 'Onboarding', '/onboarding');
  }
  expect(faults).toEqual([]);
});

test('skipping onboarding opens the office, which is home from then on', async ({ page, host }) => {
  const faults = watchForFaults(page);
  await page.goto(host.firstUrl);
  await page.getByTestId('skip-onboarding').click();
  await expectPage(page, 'Office', '/office');
  await expect(page.getByTestId('page-Onboarding')).toHaveCount(0);
  await expectBars(page, true);

  await open(page, host, '/');
  await expectPage(page, 'Office', '/office');
  await expectBars(page, true);

  // Onboarding stays reachable directly once it is finished.
  await open(page, host, '/onboarding');
  await expectPage(page, 'Onboarding', '/onboarding');
  await expectBars(page, false);

  await open(page, host, '/settings');
  await expectPage(page, 'Settings', '/settings');

  // Back returns to the previous page through the gate.
  await page.goBack();
  await expectPage(page, 'Onboarding', '/onboarding');
  expect(faults).toEqual([]);
});

test('the legacy chat hides both bars but keeps the installation slot', async ({ page, host }) => {
  await page.goto(host.firstUrl);
  await page.getByTestId('skip-onboarding').click();
  await expectPage(page, 'Office', '/office');

  await open(page, host, '/chat/legacy');
  await expectPage(page, 'LegacyChat', '/chat/legacy');
  await expectBars(page, false);

  // An address outside the table keeps the frame with an empty main area.
  await open(page, host, '/nowhere');
  await expectBars(page, true);
  await expect(page.getByTestId('app-main')).toBeEmpty();
});

test('the language button switches every text and back', async ({ page, host }) => {
  await page.goto(host.firstUrl);
  await page.getByTestId('skip-onboarding').click();
  const heading = page.getByTestId('page-Office').locator('h1');
  await expect(heading).toBeVisible();
  const chinese = await heading.textContent();
  const toggle = page.getByTestId('language-toggle');
  await expect(toggle).toHaveText('EN');

  await toggle.click();
  await expect(toggle).toHaveText('中文');
  await expect(heading).not.toHaveText(chinese ?? '');
  await expect(page.locator('html')).toHaveAttribute('lang', 'en');

  await toggle.click();
  await expect(toggle).toHaveText('EN');
  await expect(heading).toHaveText(chinese ?? '');
});
