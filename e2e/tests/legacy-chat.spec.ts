import { createServer, type ServerResponse, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, test, type Host } from '../support/server';
import { ipc } from '../support/ipc';
import { breakEventStream, trackEventStreams } from '../support/event-stream';

// A DeepSeek stand-in on loopback. A streamed request is answered by the
// script named in the last user message (the text before the first space);
// a request that is not streamed (the provider test) gets a JSON reply.
interface Peer {
  server: Server;
  origin: string;
  bodies: Array<{ messages: Array<{ role: string; content: string }>; stream?: boolean }>;
  stalled: ServerResponse[];
  release: () => void;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

function sse(res: ServerResponse, text: string) {
  res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: text } }] })}\n\n`);
}

async function fakeDeepSeek(): Promise<Peer> {
  const bodies: Peer['bodies'] = [];
  const stalled: ServerResponse[] = [];
  let released = 0;
  const server = createServer((req, res) => {
    let raw = '';
    req.on('data', (c) => (raw += c));
    req.on('end', async () => {
      const body = JSON.parse(raw);
      bodies.push(body);
      if (!body.stream) {
        // Answered after a pause, as a busy peer would: the set-up must wait
        // for the provider test without disturbing it.
        await new Promise((r) => setTimeout(r, 500));
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: 'pong' } }] }));
        return;
      }
      const users = body.messages.filter((m: { role: string }) => m.role === 'user');
      const script = users[users.length - 1].content.split(/\s/)[0];
      if (script === '401') {
        res.writeHead(401, { 'Content-Type': 'application/json' });
        res.end('{"error":"bad key"}');
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      if (script === 'markdown') {
        // Each group waits for the test's release before the next.
        const groups = [['**粗', '体**文字\n\n'], ['| 列一 | 列二 |\n|---|---|\n| a | b |\n\n'], ['```js\nlet x = 1;\n```\n']];
        const start = released;
        for (let g = 0; g < groups.length; g++) {
          for (const piece of groups[g]) {
            sse(res, piece);
            await sleep(50);
          }
          while (released - start <= g) await sleep(10);
        }
      } else if (script === 'hostile') {
        sse(
          res,
          '<script>window.__pwned = 1</script>\n\n<img src=x onerror="window.__pwned = 2">\n\n' +
            '[点我](javascript:window.__pwned=3) [数据](data:text/html,<b>x</b>) [文件](file:///etc/passwd) ' +
            '[站内](/settings) ![图](http://127.0.0.1:9/x.png) [外链](https://example.org/)',
        );
      } else if (script === 'cut') {
        sse(res, '前半段');
        await sleep(100);
        res.write('data: {"choices":[{"delta":{"content":"never');
        res.socket?.destroy();
        return;
      } else if (script === 'stall') {
        sse(res, '开始了');
        stalled.push(res);
        return;
      } else if (script === 'long') {
        for (let i = 0; i < 40; i++) {
          sse(res, `第 ${i} 行\n内容\n更多内容\n\n`);
          await sleep(i < 20 ? 5 : 100);
        }
      } else if (script === 'trickle') {
        // The rest and the end of the reply wait for the test's release.
        sse(res, '第一段\n\n');
        const start = released;
        while (released === start) await sleep(10);
        sse(res, '第二段');
      } else if (script === 'grounded') {
        sse(res, '根据笔记回答。');
      } else {
        sse(res, `收到：${script}`);
      }
      res.write('data: [DONE]\n\n');
      res.end();
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = (server.address() as AddressInfo).port;
  return {
    server,
    origin: `http://127.0.0.1:${port}`,
    bodies,
    stalled,
    release: () => {
      released++;
    },
  };
}


// A first run skipped, the DeepSeek key stored and the client pointed at the peer.
async function openChat(page: Page, host: Host, peer: Peer) {
  await page.goto(host.firstUrl);
  await page.getByTestId('skip-onboarding').click();
  await expect(page.getByTestId('page-Office')).toBeVisible();
  // The peer is on this machine: a level whose network access admits it.
  await ipc(page, 'safety.setLevel', { level: 'basic' });
  await ipc(page, 'models.configUpdate', {
    provider: 'deepseek',
    apiKey: 'sk-' + 'e2e0'.repeat(6),
    apiEndpoint: peer.origin + '/chat/completions',
  });
  await ipc(page, 'models.configTest', { provider: 'deepseek' });
  // A busy machine can take a while to answer the first test request. The
  // settings are read through an update that changes nothing: "configLoad"
  // reloads the stored settings, which drops a test in flight and the
  // endpoint not yet saved.
  await expect
    .poll(async () => (await ipc<{ providers: Array<{ testResult: string }> }>(page, 'models.configUpdate', { provider: 'deepseek' })).providers[0].testResult, {
      timeout: 15_000,
    })
    .toBe('success');
  await ipc(page, 'models.configFinish');
  await page.goto(host.origin + '/chat/legacy');
  await expect(page.getByTestId('legacy-chat')).toBeVisible();
}

async function send(page: Page, text: string) {
  await expect(page.getByTestId('chat-input')).toBeEnabled();
  await page.getByTestId('chat-input').fill(text);
  await page.getByTestId('chat-input').press('Enter');
}

const replies = (page: Page) => page.locator('[data-testid="chat-message"][data-role="assistant"]');

test.describe('classic chat', () => {
  let peer: Peer;
  test.beforeEach(async () => {
    peer = await fakeDeepSeek();
  });
  test.afterEach(async () => {
    for (const res of peer.stalled) res.destroy();
    peer.server.close();
  });

  test('a reply streams piece by piece and renders Markdown; hostile replies stay inert', async ({ page, host }) => {
    const faults: string[] = [];
    page.on('pageerror', (e) => faults.push(e.message));
    page.on('console', (m) => {
      // The browser's own favicon request is not the page's doing.
      if (m.type() === 'error' && !m.location().url.endsWith('/favicon.ico')) faults.push(`${m.text()} ${m.location().url}`);
    });
    page.on('dialog', (d) => {
      faults.push('dialog ' + d.message());
      d.dismiss();
    });
    await openChat(page, host, peer);
    await expect(page.getByTestId('chat-empty')).toBeVisible();
    await expect(page.getByTestId('knowledge-switch')).toBeDisabled();
    await expect(page.getByTestId('knowledge-switch-reason')).toHaveText('未连接知识库，请先在设置中连接');

    await send(page, 'markdown');
    const reply = replies(page).first();
    await expect(reply.locator('strong')).toHaveText('粗体');
    await expect(reply).toHaveAttribute('data-status', 'streaming');
    await expect(page.getByTestId('streaming-dot')).toBeVisible();
    await expect(page.getByTestId('chat-input')).toBeDisabled();
    expect(await reply.locator('table').count()).toBe(0);
    peer.release();
    await expect(reply.locator('table td').first()).toHaveText('a');
    peer.release();
    peer.release();
    await expect(reply).toHaveAttribute('data-status', 'done');
    await expect(reply.locator('th').nth(1)).toHaveText('列二');
    await expect(reply.locator('pre code.language-js')).toHaveText('let x = 1;\n');
    // Only role and content go to the model, the system prompt first.
    const sent = peer.bodies[peer.bodies.length - 1];
    expect(sent.messages[0].role).toBe('system');
    expect(sent.messages.map((m) => Object.keys(m).join())).toEqual(['role,content', 'role,content']);

    await send(page, 'hostile');
    const hostile = replies(page).nth(1);
    await expect(hostile).toHaveAttribute('data-status', 'done');
    await expect(hostile).toContainText('<script>window.__pwned = 1</script>');
    expect(await hostile.locator('script, img, iframe, [onerror]').count()).toBe(0);
    expect(await hostile.locator('a').count()).toBe(1);
    await expect(hostile.locator('a')).toHaveAttribute('href', 'https://example.org/');
    await expect(hostile.locator('a')).toHaveAttribute('target', '_blank');
    await expect(hostile.locator('.md-image')).toHaveText('图');
    for (const inert of ['点我', '数据', '文件', '站内']) await hostile.getByText(inert).click();
    await expect(page).toHaveURL((u) => u.pathname === '/chat/legacy');
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    expect(faults).toEqual([]);
  });

  test('errors show in the reply; a cut keeps its text; stop and new chat free the input', async ({ page, host }) => {
    await openChat(page, host, peer);
    await send(page, '401');
    const first = replies(page).first();
    await expect(first).toHaveAttribute('data-status', 'error');
    await expect(first.getByTestId('message-markdown')).toHaveText('API Key 无效或权限不足');
    await expect(first.getByTestId('chat-error-hint')).toHaveText('发送失败');

    await send(page, 'cut');
    const cut = replies(page).nth(1);
    await expect(cut).toHaveAttribute('data-status', 'error');
    await expect(cut.getByTestId('message-markdown')).toHaveText('前半段');
    // The failed reply goes back with its stored content.
    await send(page, 'echo');
    await expect(replies(page).nth(2)).toHaveAttribute('data-status', 'done');
    const contents = peer.bodies[peer.bodies.length - 1].messages.map((m) => m.content);
    expect(contents.slice(1)).toEqual(['401', 'API Key 无效或权限不足', 'cut', '前半段', 'echo']);

    await send(page, 'stall');
    const stalled = replies(page).nth(3);
    await expect(stalled.getByTestId('message-markdown')).toHaveText('开始了');
    await page.getByTestId('chat-stop').click();
    await expect(stalled).toHaveAttribute('data-status', 'done');
    await expect(stalled.getByTestId('message-markdown')).toHaveText('开始了');

    await send(page, 'stall');
    await expect(replies(page).nth(4).getByTestId('message-markdown')).toHaveText('开始了');
    await page.getByTestId('chat-new').click();
    await expect(page.getByTestId('chat-empty')).toBeVisible();
    await send(page, 'again');
    await expect(replies(page).first().getByTestId('message-markdown')).toHaveText('收到：again');
  });

  test('a break in the event stream mid-reply: Stop shows what the service holds, and a reconnect catches up', async ({
    page,
    host,
  }) => {
    await trackEventStreams(page);
    await openChat(page, host, peer);
    const serviceDone = () =>
      expect.poll(async () => (await ipc<{ isStreaming: boolean }>(page, 'agents.chatView')).isStreaming).toBe(false);

    // The reply ends while the page hears nothing; Stop acts on the service.
    await send(page, 'trickle');
    const first = replies(page).first();
    await expect(first.getByTestId('message-markdown')).toHaveText('第一段');
    let heal = await breakEventStream(page);
    peer.release();
    await serviceDone();
    await expect(first).toHaveAttribute('data-status', 'streaming');
    await page.getByTestId('chat-stop').click();
    await expect(first).toHaveAttribute('data-status', 'done');
    await expect(first.getByTestId('message-markdown')).toHaveText('第一段第二段');
    await expect(page.getByTestId('chat-input')).toBeEnabled();
    await expect(page.getByTestId('chat-stop')).toHaveCount(0);
    await heal();

    // Once the stream is back, the page loads what it missed by itself.
    await send(page, 'trickle again');
    const second = replies(page).nth(1);
    // The stream may still be on its way back: then the view loaded on its return shows this.
    await expect(second.getByTestId('message-markdown')).toHaveText('第一段', { timeout: 15_000 });
    heal = await breakEventStream(page);
    peer.release();
    await serviceDone();
    await heal();
    await expect(second).toHaveAttribute('data-status', 'done', { timeout: 15_000 });
    await expect(second.getByTestId('message-markdown')).toHaveText('第一段第二段');
    await expect(page.getByTestId('chat-input')).toBeEnabled();
    // And the stream works again: the next reply streams in as usual.
    await send(page, 'echo');
    await expect(replies(page).nth(2).getByTestId('message-markdown')).toHaveText('收到：echo');
  });

  test('scrolled up, a growing reply leaves the view; the next message scrolls; history survives a restart', async ({
    page,
    host,
  }) => {
    await openChat(page, host, peer);
    await send(page, 'long');
    const list = page.getByTestId('chat-messages');
    await expect(replies(page).first()).toContainText('第 19 行');
    await list.evaluate((el) => (el.scrollTop = el.scrollHeight - el.clientHeight - 300));
    const held = await list.evaluate((el) => el.scrollTop);
    expect(held).toBeGreaterThan(0);
    await expect(replies(page).first()).toContainText('第 30 行');
    expect(await list.evaluate((el) => el.scrollTop)).toBe(held);
    await expect(replies(page).first()).toHaveAttribute('data-status', 'done');
    await send(page, 'next');
    await expect(replies(page).nth(1)).toHaveAttribute('data-status', 'done');
    await expect
      .poll(() => list.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight))
      .toBeLessThanOrEqual(1);

    await host.restart();
    await page.goto(host.firstUrl);
    await page.goto(host.origin + '/chat/legacy');
    await expect(page.getByTestId('chat-message')).toHaveCount(4);
    await expect(replies(page).nth(1).getByTestId('message-markdown')).toHaveText('收到：next');
    await expect(replies(page).first().locator('p').nth(39)).toContainText('第 39 行');
  });

  test('a long stored conversation opens at its end and draws older messages on the way up', async ({ page, host }) => {
    await openChat(page, host, peer);
    const stored = Array.from({ length: 300 }, (_, i) => ({
      id: `msg_${i}`,
      role: i % 2 ? 'assistant' : 'user',
      content: `消息 ${i}`,
      timestamp: 1_700_000_000_000 + i,
      status: 'done',
    }));
    await host.restart({ orlinde_messages: JSON.stringify(stored) });
    await page.goto(host.firstUrl);
    await page.goto(host.origin + '/chat/legacy');
    const list = page.getByTestId('chat-messages');
    await expect(page.getByTestId('chat-message').last()).toHaveText(/消息 299/);
    await expect(page.getByText('消息 299')).toBeInViewport();
    expect(await page.getByTestId('chat-message').count()).toBeLessThan(300);
    await expect(async () => {
      await list.evaluate((el) => (el.scrollTop = 0));
      await expect(page.getByTestId('chat-message').first().locator('.chat-text')).toHaveText('消息 0', { timeout: 500 });
    }).toPass();
    await expect(page.getByTestId('chat-message')).toHaveCount(300);
  });

  test('with a vault and the switch on, the question carries the knowledge block and the answer its sources', async ({
    page,
    host,
  }) => {
    const vault = await mkdtemp(join(tmpdir(), 'orlinde-e2e-vault-'));
    try {
      await mkdir(join(vault, '.obsidian'));
      await mkdir(join(vault, 'projects'));
      await writeFile(join(vault, 'projects', 'orbit.md'), '# 轨道计划\n\n轨道计划的预算是三百万，负责人是林。\n');
      await writeFile(join(vault, 'misc.md'), '# 杂记\n\n今天天气很好。\n');
      await openChat(page, host, peer);
      const connected = await ipc<{ validation: { valid: boolean; message: string } }>(page, 'vault.connect', { path: vault });
      expect(connected.validation).toMatchObject({ valid: true });
      await ipc(page, 'knowledge.initialize');
      await page.reload();

      const toggle = page.getByTestId('knowledge-switch');
      await expect(toggle).toBeEnabled();
      await expect(toggle).not.toBeChecked();
      await toggle.check();
      await page.reload();
      await expect(page.getByTestId('knowledge-switch')).toBeChecked();

      await send(page, 'grounded 轨道计划 预算');
      const reply = replies(page).first();
      await expect(reply).toHaveAttribute('data-status', 'done');
      const question = peer.bodies[peer.bodies.length - 1].messages.at(-1)!.content;
      expect(question.startsWith('grounded 轨道计划 预算\n\n\n## 知识库参考\n')).toBe(true);
      expect(question).toContain('（来源: `projects/orbit.md`）');
      // The conversation shows the user's own words.
      await expect(page.locator('[data-role="user"]')).toHaveText(/grounded 轨道计划 预算/);
      await expect(page.locator('[data-role="user"]')).not.toContainText('知识库参考');

      await expect(reply.getByTestId('source-list')).toContainText('📚 参考来源');
      await reply.getByTestId('source-link').first().click();
      await expect(page.getByTestId('source-panel-text')).toContainText('轨道计划的预算是三百万');
      await page.getByTestId('source-panel-close').click();
      await expect(page.getByTestId('source-panel')).toHaveCount(0);
    } finally {
      await rm(vault, { recursive: true, force: true });
    }
  });
});
