import { defineConfig } from '@playwright/test';
import base from './playwright.config';

// Browser figures (bench/chat.sh): the same browser and host as the tests,
// run one at a time, printing figures and asserting nothing.
export default defineConfig({
  ...base,
  testDir: './bench',
  testMatch: '*.bench.ts',
  timeout: 180_000,
  retries: 0,
  reporter: [['list']],
});
