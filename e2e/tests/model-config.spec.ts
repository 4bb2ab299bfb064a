import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { expect, test } from '../support/server';

// A provider that answers every chat request the way DeepSeek does.
async function fakeProvider(): Promise<{ server: Server; origin: string; requests: string[] }> {
  const requests: string[] = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      requests.push(`${req.method} ${req.url} ${req.headers.authorization ?? ''}`);
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: 'pong' } }] }));
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = (server.address() as AddressInfo).port;
  return { server, origin: `http://127.0.0.1:${port}`, requests };
}

test('a provider tested against a fake peer connects, and finishing opens the container guide', async ({
  page,
  host,
}) => {
  const peer = await fakeProvider();
  try {
    await page.goto(host.firstUrl);
    await page.getByTestId('skip-onboarding').click();
    await expect(page.getByTestId('page-Office')).toBeVisible();
    await page.goto(host.origin + '/model-config');
    await expect(page.getByTestId('model-config')).toBeVisible();

    if (!(await page.getByTestId('provider-key-deepseek').isVisible())) {
      await page.getByTestId('provider-header-deepseek').click();
    }
    const key = 'sk-' + 'a1b2c3d4'.repeat(4);
    const endpoint = peer.origin + '/chat/completions';
    await page.getByTestId('provider-key-deepseek').fill(key);
    await page.getByTestId('provider-endpoint-deepseek').fill(endpoint);
    // The fields are controlled by the service's state: wait until it holds what was typed.
    await expect(page.getByTestId('provider-key-deepseek')).toHaveValue(key);
    await expect(page.getByTestId('provider-endpoint-deepseek')).toHaveValue(endpoint);
    await expect(page.getByTestId('provider-test-deepseek')).toBeEnabled();
    await page.getByTestId('provider-test-deepseek').click();
    await expect(page.getByTestId('provider-status-deepseek')).toHaveText('连接成功', { timeout: 15000 });
    expect(peer.requests.some((r) => r.startsWith('POST /chat/completions Bearer sk-'))).toBe(true);

    await page.getByTestId('model-config-finish').click();
    await expect(page).toHaveURL((url) => url.pathname === '/docker-guide');
    await expect(page.getByTestId('page-DockerGuide')).toBeVisible();
  } finally {
    peer.server.close();
  }
});
