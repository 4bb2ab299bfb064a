import { defineConfig } from '@playwright/test';

// Debian's Chromium drives the tests; Playwright never downloads a browser.
export default defineConfig({
  testDir: './tests',
  // The machine has two cores and each test starts its own server.
  workers: 1,
  fullyParallel: false,
  // One retry on CI: a shared 2-core machine can starve the browser; a real fault fails twice.
  retries: process.env.CI ? 1 : 0,
  timeout: 30_000,
  expect: { timeout: 5_000 },
  outputDir: process.env.E2E_OUTPUT_DIR ?? '../build-e2e/test-results',
  reporter: [['list'], ['json', { outputFile: process.env.E2E_REPORT ?? '../build-e2e/report.json' }]],
  use: {
    browserName: 'chromium',
    headless: true,
    trace: 'off',
    launchOptions: {
      executablePath: process.env.E2E_CHROMIUM ?? '/usr/bin/chromium',
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    },
  },
});
