// Helpers for the group chat tests: a fake DeepSeek that records every
// request body, and the way to a chat that it answers.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import type { Page } from '@playwright/test';
import { expect } from '@playwright/test';
import type { Host } from './server';

export interface ChatRequest {
  model: string;
  messages: { role: string; content: string }[];
  max_tokens?: number;
}

export interface FakeDeepSeek {
  origin: string;
  requests: ChatRequest[];
  // The reply text for a request (default "好的").
  reply: (request: ChatRequest) => string;
  close: () => void;
}

export async function fakeDeepSeek(): Promise<FakeDeepSeek> {
  const fake: FakeDeepSeek = { origin: '', requests: [], reply: () => '好的', close: () => {} };
  const server: Server = createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      let parsed: ChatRequest = { model: '', messages: [] };
      try {
        parsed = JSON.parse(body);
      } catch {
        // recorded as empty
      }
      fake.requests.push(parsed);
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: fake.reply(parsed) } }] }));
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  fake.origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  fake.close = () => server.close();
  return fake;
}

// Skips onboarding and configures DeepSeek against `fake` through the model page.
export async function connectTeam(page: Page, host: Host, fake: FakeDeepSeek): Promise<void> {
  await page.goto(host.firstUrl);
  await page.getByTestId('skip-onboarding').click();
  await expect(page.getByTestId('page-Office')).toBeVisible();
  await page.goto(host.origin + '/model-config');
  if (!(await page.getByTestId('provider-key-deepseek').isVisible())) {
    await page.getByTestId('provider-header-deepseek').click();
  }
  const key = 'sk-' + 'a1b2c3d4'.repeat(4);
  const endpoint = fake.origin + '/chat/completions';
  await page.getByTestId('provider-key-deepseek').fill(key);
  await page.getByTestId('provider-endpoint-deepseek').fill(endpoint);
  await expect(page.getByTestId('provider-key-deepseek')).toHaveValue(key);
  await expect(page.getByTestId('provider-endpoint-deepseek')).toHaveValue(endpoint);
  await page.getByTestId('provider-test-deepseek').click();
  await expect(page.getByTestId('provider-status-deepseek')).toHaveText('连接成功', { timeout: 15000 });
  await page.getByTestId('model-config-finish').click();
  await expect(page).toHaveURL((url) => url.pathname === '/docker-guide');
  // The fake listens on a loopback port of its own, outside the API hosts.
  await callBridge(page, 'safety.setLevel', { level: 'basic' });
  fake.requests.length = 0;
}

export async function openChat(page: Page, host: Host): Promise<void> {
  await page.goto(host.origin + '/chat');
  await expect(page.getByTestId('group-chat')).toBeVisible();
}

export async function send(page: Page, text: string): Promise<void> {
  const input = page.getByTestId('group-input');
  await input.fill(text);
  // A text that ends in a mention opens the completion list, where Enter would choose.
  if (await page.getByTestId('mention-list').isVisible()) await input.press('Escape');
  await input.press('Enter');
}

// Calls a bridge command from the page, as a page of the program would.
export async function callBridge(page: Page, cmd: string, args: Record<string, unknown>): Promise<unknown> {
  return page.evaluate(
    async ({ cmd, args }) => {
      const key = document.querySelector('meta[name="orlinde-invoke-key"]')?.getAttribute('content') ?? '';
      const res = await fetch('/ipc', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ id: 1, cmd, args, key }),
      });
      return res.json();
    },
    { cmd, args },
  );
}

// Switches the interface language through the catalog service, as a settings page would.
export async function switchLocale(page: Page, locale: 'en' | 'zh-CN'): Promise<void> {
  await callBridge(page, 'i18n.setLocale', { locale });
}
