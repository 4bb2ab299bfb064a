import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, test, type Host } from '../support/server';
import { ipc } from '../support/ipc';

// Every entry of the top bar's model choice is answered by its own provider.
// Stand-ins for DeepSeek, Qwen, OpenAI and a local Ollama server on loopback
// record each request; a streamed request is answered with the peer's name
// and the model it was asked for.
interface Seen {
  path: string;
  auth: string | undefined;
  body: { model: string; stream?: boolean; messages: Array<{ role: string; content: string }> };
}

interface Peer {
  name: string;
  server: Server;
  origin: string;
  seen: Seen[];
  chats: () => Seen[];
  models: string[];
}

async function fakePeer(name: string, models: string[] = []): Promise<Peer> {
  const seen: Seen[] = [];
  const server = createServer((req, res) => {
    if (req.method === 'GET' && req.url === '/api/tags') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ models: models.map((m) => ({ name: m, size: 1 })) }));
      return;
    }
    let raw = '';
    req.on('data', (c) => (raw += c));
    req.on('end', () => {
      const body = JSON.parse(raw);
      seen.push({ path: req.url ?? '', auth: req.headers.authorization, body });
      if (!body.stream) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: 'pong' } }] }));
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: `${name} 回答 ${body.model}` } }] })}\n\n`);
      res.end('data: [DONE]\n\n');
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  return { name, server, origin, seen, chats: () => seen.filter((s) => s.body.stream), models };
}


type ConfigView = { providers: Array<{ id: string; testResult: string }> };

// Enters a provider's key and endpoint and waits for its test to pass.
async function configure(page: Page, provider: string, key: string, endpoint: string) {
  await ipc(page, 'models.configUpdate', { provider, apiKey: key, apiEndpoint: endpoint });
  await ipc(page, 'models.configTest', { provider });
  await expect
    .poll(
      async () =>
        (await ipc<ConfigView>(page, 'models.configUpdate', { provider })).providers.find((p) => p.id === provider)!
          .testResult,
      { timeout: 15_000 },
    )
    .toBe('success');
}

const DEEPSEEK_KEY = 'sk-' + 'dsk0'.repeat(6);
const QWEN_KEY = 'sk-qwen-e2e-key';

async function setUp(page: Page, host: Host, peers: Record<string, Peer>) {
  await page.goto(host.firstUrl);
  await page.getByTestId('skip-onboarding').click();
  await expect(page.getByTestId('page-Office')).toBeVisible();
  // The cloud stand-ins are on this machine too: a level that admits them.
  await ipc(page, 'safety.setLevel', { level: 'basic' });
  await configure(page, 'deepseek', DEEPSEEK_KEY, peers.deepseek.origin + '/chat/completions');
  await configure(page, 'qwen', QWEN_KEY, peers.qwen.origin + '/compatible-mode/v1/chat/completions');
  // OpenAI gets an endpoint but never a key: its entry stays unconfigured.
  await ipc(page, 'models.configUpdate', { provider: 'openai', apiEndpoint: peers.openai.origin + '/v1/chat/completions' });
  await ipc(page, 'models.configFinish');
  await ipc(page, 'models.setLocalServer', { address: peers.ollama.origin });
}

async function pick(page: Page, id: string) {
  await page.goto(new URL('/office', page.url()).href);
  await page.getByTestId('model-select').selectOption(id);
  await expect(page.getByTestId('model-select')).toHaveValue(id);
  await page.getByTestId('office-switch').click();
  await expect(page.getByTestId('legacy-chat')).toBeVisible();
}

async function send(page: Page, text: string) {
  await expect(page.getByTestId('chat-input')).toBeEnabled();
  await page.getByTestId('chat-input').fill(text);
  await page.getByTestId('chat-input').press('Enter');
}

const replies = (page: Page) => page.locator('[data-testid="chat-message"][data-role="assistant"]');

test.describe('model choice', () => {
  // Several pages, four peers and a restart each: more than the default on a busy machine.
  test.describe.configure({ timeout: 120_000 });
  let peers: Record<string, Peer>;
  test.beforeEach(async () => {
    peers = {
      deepseek: await fakePeer('DeepSeek'),
      qwen: await fakePeer('Qwen'),
      openai: await fakePeer('OpenAI'),
      ollama: await fakePeer('Ollama', ['llama3:8b', 'qwen2:7b']),
    };
  });
  test.afterEach(async () => {
    for (const p of Object.values(peers)) {
      p.server.closeAllConnections();
      if (p.server.listening) p.server.close();
    }
  });

  test('each entry is answered by its own provider; an unconfigured one sends nothing', async ({ page, host }) => {
    const dialogs: string[] = [];
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      d.dismiss();
    });
    await setUp(page, host, peers);
    await page.goto(new URL('/office', page.url()).href);
    const select = page.getByTestId('model-select');
    await expect(select.locator('option[value="gpt-4o-mini"]')).toHaveText('GPT-4o Mini · OpenAI (未配置)');
    await expect(select.locator('option[value="qwen-plus"]')).toHaveText('Qwen Plus · 通义千问');
    await expect(page.getByTestId('model-select-local')).toHaveAttribute('label', '本地模型');
    await expect(page.getByTestId('model-select-local').locator('option')).toHaveText([
      'llama3:8b · Ollama',
      'qwen2:7b · Ollama',
    ]);

    const cases = [
      { id: 'deepseek-reasoner', peer: 'deepseek', auth: `Bearer ${DEEPSEEK_KEY}`, model: 'deepseek-reasoner', path: '/chat/completions' },
      { id: 'qwen-plus', peer: 'qwen', auth: `Bearer ${QWEN_KEY}`, model: 'qwen-plus', path: '/compatible-mode/v1/chat/completions' },
      { id: 'ollama:llama3:8b', peer: 'ollama', auth: undefined, model: 'llama3:8b', path: '/v1/chat/completions' },
    ];
    for (const [i, c] of cases.entries()) {
      await pick(page, c.id);
      await send(page, `问题 ${i}`);
      const reply = replies(page).nth(i);
      await expect(reply).toHaveAttribute('data-status', 'done');
      await expect(reply).toContainText(`${peers[c.peer].name} 回答 ${c.model}`);
      await expect(reply.getByTestId('chat-model-label')).toHaveText(c.model);
      const sent = peers[c.peer].chats().at(-1)!;
      expect(sent.path).toBe(c.path);
      expect(sent.auth).toBe(c.auth);
      expect(sent.body.model).toBe(c.model);
      expect(sent.body.messages.at(-1)!.content).toBe(`问题 ${i}`);
    }
    // Each peer heard only its own entry.
    expect(peers.deepseek.chats()).toHaveLength(1);
    expect(peers.qwen.chats()).toHaveLength(1);
    expect(peers.ollama.chats()).toHaveLength(1);

    // Not configured: the chat explains and links to the model page; nothing is sent.
    await pick(page, 'gpt-4o-mini');
    await expect(page.getByTestId('chat-unconfigured-text')).toHaveText('请先在模型配置中填写 OpenAI 的 API Key');
    await expect(page.getByTestId('chat-input')).toBeDisabled();
    await page.getByTestId('chat-go-model-config').click();
    await expect(page).toHaveURL((u) => u.pathname === '/model-config');
    expect(peers.openai.seen).toHaveLength(0);
    // The labels survive a reload (stored with each reply).
    await pick(page, 'qwen-plus');
    await expect(page.getByTestId('chat-model-label')).toHaveText(['deepseek-reasoner', 'qwen-plus', 'llama3:8b']);
    expect(dialogs).toEqual([]);
  });

  test('local models come and go with their server, and the choice outlives a restart', async ({ page, host }) => {
    const dialogs: string[] = [];
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      d.dismiss();
    });
    const vault = await mkdtemp(join(tmpdir(), 'orlinde-e2e-vault-'));
    try {
      await mkdir(join(vault, '.obsidian'));
      await writeFile(join(vault, 'plan.md'), '# 计划\n\n本地计划的预算是五十万。\n');
      await setUp(page, host, peers);
      await ipc(page, 'vault.connect', { path: vault });
      await ipc(page, 'knowledge.initialize');
      await ipc(page, 'agents.setKnowledgeSwitch', { enabled: true });
      // The strictest network level still reaches the local server.
      await ipc(page, 'safety.setLevel', { level: 'strict' });

      await pick(page, 'ollama:qwen2:7b');
      await expect(page.getByTestId('chat-local-private')).toHaveText('本地模型 · 知识库内容不出本机');
      await send(page, '本地计划 预算');
      await expect(replies(page).first()).toContainText('Ollama 回答 qwen2:7b');
      expect(peers.ollama.chats()[0].body.messages.at(-1)!.content).toContain('知识库参考');
      for (const p of ['deepseek', 'qwen', 'openai']) expect(peers[p].chats()).toHaveLength(0);

      // A restart keeps the choice.
      await host.restart();
      await page.goto(host.firstUrl);
      await expect(page.getByTestId('model-select')).toHaveValue('ollama:qwen2:7b');

      // The server stops: the next check (opening the drop-down) drops the group quietly.
      peers.ollama.server.closeAllConnections();
      await new Promise<void>((r) => peers.ollama.server.close(() => r()));
      await page.getByTestId('model-select').focus();
      await expect(page.getByTestId('model-select-local')).toHaveCount(0);
      await expect(page.getByTestId('top-bar-failure')).toHaveCount(0);
      expect(dialogs).toEqual([]);
    } finally {
      await rm(vault, { recursive: true, force: true });
    }
  });
});
