import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, test } from '../support/server';
import { callBridge, connectTeam, fakeDeepSeek, openChat, send, switchLocale } from '../support/group-chat';
import { breakEventStream, trackEventStreams } from '../support/event-stream';

const greetings: Record<string, string[]> = {
  cc: ['到。系统正常，随时待命。', '在。审计模块已加载。', '待命中。'],
  hermes: ['在的，知识库已同步。', '到岗。研究数据就绪。', '准备好了。'],
  codex: ['🖐️ 代码环境就绪。', '👋 开发环境运行中。', 'Ready to go!'],
  flash: ['到岗。工程参数已加载。', '就绪。电力系统正常。', '在的。'],
};

test('a greeting: the dispatcher answers and four agents greet from their rows', async ({ page, host }) => {
  const fake = await fakeDeepSeek();
  try {
    await connectTeam(page, host, fake);
    await openChat(page, host);
    await send(page, '大家好');
    const rows = page.getByTestId('group-message');
    await expect(rows).toHaveCount(6, { timeout: 10_000 });
    await expect(rows.nth(0)).toHaveAttribute('data-agent', 'boss');
    await expect(page.locator('[data-agent="ling"] [data-testid="group-message-content"]')).toHaveText('好的');
    for (const [agent, lines] of Object.entries(greetings)) {
      const text = await page.locator(`[data-agent="${agent}"] [data-testid="group-message-content"]`).textContent();
      expect(lines).toContain(text);
    }
    // The gate (100 tokens) and ling's answer (300 tokens).
    expect(fake.requests.map((r) => r.max_tokens).sort()).toEqual([100, 300]);
  } finally {
    fake.close();
  }
});

test('mentions: the coordination note, then two answers whose prompts carry the system text and window', async ({
  page,
  host,
}) => {
  const fake = await fakeDeepSeek();
  fake.reply = (r) => `我是${r.messages[0].content.slice(2, r.messages[0].content.indexOf('，'))}`;
  try {
    await connectTeam(page, host, fake);
    await openChat(page, host);
    await send(page, '@ling 先说一句');
    await expect(page.getByTestId('group-message')).toHaveCount(1);
    await send(page, '@CC @Codex 帮我看看');
    await expect(page.locator('[data-agent="ling"] [data-testid="group-message-content"]')).toHaveText(
      '收到，我来协调@CC @Codex一起处理。',
    );
    await expect(page.locator('[data-agent="cc"] [data-testid="group-message-content"]')).toHaveText('我是CC');
    await expect(page.locator('[data-agent="codex"] [data-testid="group-message-content"]')).toHaveText('我是Codex');
    expect(fake.requests).toHaveLength(2);
    const cc = fake.requests.find((r) => r.messages[0].content.startsWith('你是CC'))!;
    expect(cc.model).toBe('deepseek-chat');
    expect(cc.max_tokens).toBe(300);
    expect(cc.messages).toEqual([
      {
        role: 'system',
        content:
          '你是CC，Orlinde 的架构师，负责技术分析和安全审计。\n' +
          '群成员：阿岚👑、小灵✨、CC🏗️、小黑🧬、Codex📝、闪电🔌、飞书机器人💬、微信机器人💬。\n' +
          '- 简洁温暖专业\n- 直接回答问题\n- 不超过5句话',
      },
      { role: 'user', content: '阿岚: @ling 先说一句' },
      { role: 'user', content: '阿岚: @CC @Codex 帮我看看' },
    ]);
  } finally {
    fake.close();
  }
});

test('content is text: markup shows literally and a member mention is coloured', async ({ page, host }) => {
  const fake = await fakeDeepSeek();
  fake.reply = () => 'a < b @hermes <img src=x onerror="window.__pwned=1">\n@unknown';
  try {
    await connectTeam(page, host, fake);
    await openChat(page, host);
    await send(page, 'a < b @hermes');
    await expect(page.locator('[data-agent="boss"] [data-testid="group-message-content"]')).toHaveText('a < b @hermes');
    await send(page, '@cc 回声');
    const reply = page.locator('[data-agent="cc"] [data-testid="group-message-content"]');
    await expect(reply).toContainText('a < b @小黑 <img src=x onerror="window.__pwned=1">');
    await expect(reply.locator('img')).toHaveCount(0);
    await expect(reply.locator('br')).toHaveCount(1);
    await expect(reply.locator('strong').first()).toHaveCSS('color', 'rgb(167, 139, 250)');
    await expect(reply.locator('strong').nth(1)).toHaveText('@unknown');
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
  } finally {
    fake.close();
  }
});

test('mention completion: lists, narrows, wraps, inserts, and speaks the interface language', async ({ page, host }) => {
  const fake = await fakeDeepSeek();
  try {
    await connectTeam(page, host, fake);
    await openChat(page, host);
    const input = page.getByTestId('group-input');
    const items = page.getByTestId('mention-item');
    await input.pressSequentially('@');
    await expect(items).toHaveCount(7);
    await expect(items.first()).toHaveAttribute('aria-selected', 'true');
    await input.press('ArrowUp');
    await expect(items.nth(6)).toHaveAttribute('aria-selected', 'true');
    await input.press('ArrowDown');
    await expect(items.nth(0)).toHaveAttribute('aria-selected', 'true');
    await input.pressSequentially('co');
    await expect(items).toHaveCount(1);
    await expect(items.first()).toHaveAttribute('data-agent', 'codex');
    await input.press('Enter');
    await expect(input).toHaveValue('@Codex ');
    await expect(page.getByTestId('mention-list')).toHaveCount(0);
    expect(fake.requests).toHaveLength(0); // Enter chose, it did not send

    await input.fill('');
    await input.pressSequentially('mail@co');
    await expect(page.getByTestId('mention-list')).toHaveCount(0);
    await input.fill('');
    await input.pressSequentially('@xyz');
    await expect(page.getByTestId('mention-list')).toHaveCount(0);

    await input.fill('');
    await input.pressSequentially('@小');
    await input.press('ArrowDown');
    await input.press('Tab');
    await expect(input).toHaveValue('@小黑 ');

    await switchLocale(page, 'en');
    await expect(page.getByTestId('group-member-count')).toHaveText('Members: 6');
    await input.fill('');
    await input.pressSequentially('@he');
    await input.press('Enter');
    await expect(input).toHaveValue('@Hei ');
  } finally {
    fake.close();
  }
});

test('a hidden member reappears when it answers; Shift+Enter breaks the line, a composing Enter does nothing', async ({ page, host }) => {
  const fake = await fakeDeepSeek();
  try {
    await connectTeam(page, host, fake);
    await openChat(page, host);
    await page.getByTestId('group-filter-cc').click();
    await expect(page.getByTestId('group-filter-cc')).toHaveAttribute('data-visible', 'false');
    const input = page.getByTestId('group-input');
    await input.pressSequentially('@cc 看看');
    // Enter that confirms an input method's composition (pinyin) does not send.
    await input.evaluate((el) =>
      el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true, cancelable: true })),
    );
    // A send would have emptied the box by the next frame.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    await expect(input).toHaveValue('@cc 看看');
    await input.press('Shift+Enter');
    await input.pressSequentially('第二行');
    await expect(input).toHaveValue('@cc 看看\n第二行');
    await input.press('Enter');
    await expect(page.locator('[data-agent="cc"]')).toHaveCount(1, { timeout: 10_000 });
    await expect(page.getByTestId('group-filter-cc')).toHaveAttribute('data-visible', 'true');
    await page.getByTestId('group-filter-boss').click();
    await page.getByTestId('group-filter-ling').click();
    await page.getByTestId('group-filter-cc').click();
    await expect(page.getByTestId('group-empty')).toBeVisible();
  } finally {
    fake.close();
  }
});

test('messages announced while the event stream was broken show once it is back', async ({ page, host }) => {
  const fake = await fakeDeepSeek();
  try {
    await trackEventStreams(page);
    await connectTeam(page, host, fake);
    await openChat(page, host);
    const heal = await breakEventStream(page);
    // Another page of the program talks meanwhile; this one hears nothing.
    await callBridge(page, 'groupChat.send', { text: '断线时的消息' });
    await expect.poll(() => fake.requests.length, { timeout: 10_000 }).toBe(1);
    await expect(page.getByTestId('group-message')).toHaveCount(0);
    await heal();
    const rows = page.getByTestId('group-message');
    await expect(rows).toHaveCount(2, { timeout: 15_000 });
    await expect(page.locator('[data-agent="boss"] [data-testid="group-message-content"]')).toHaveText('断线时的消息');
    await expect(page.locator('[data-agent="ling"] [data-testid="group-message-content"]')).toHaveText('好的');
    // Heard live again afterwards.
    await send(page, '回来了');
    await expect(rows).toHaveCount(4, { timeout: 10_000 });
  } finally {
    fake.close();
  }
});

test('with the store full a message is refused: the page says why, keeps the text and shows nothing new', async ({
  page,
  host,
}) => {
  const fake = await fakeDeepSeek();
  try {
    await connectTeam(page, host, fake);
    await host.restart(undefined, { storeLeft: 64 });
    await page.goto(host.firstUrl);
    await openChat(page, host);
    await send(page, '存不下的消息');
    await expect(page.getByTestId('group-send-error')).toHaveText('本地存储空间已满');
    await expect(page.getByTestId('group-input')).toHaveValue('存不下的消息');
    await expect(page.getByTestId('group-message')).toHaveCount(0);
    await page.reload();
    await expect(page.getByTestId('group-chat')).toBeVisible();
    await expect(page.getByTestId('group-message')).toHaveCount(0);
    expect(fake.requests).toEqual([]);
  } finally {
    fake.close();
  }
});

test('the conversation survives a restart, and a stored message from yesterday shows its day', async ({
  page,
  host,
}) => {
  const fake = await fakeDeepSeek();
  try {
    await connectTeam(page, host, fake);
    await openChat(page, host);
    await send(page, '重启之后还在吗');
    await expect(page.locator('[data-agent="ling"]')).toHaveCount(1, { timeout: 10_000 });

    await host.restart();
    await page.goto(host.firstUrl);
    await openChat(page, host);
    await expect(page.getByTestId('group-message')).toHaveCount(2);
    await expect(page.locator('[data-agent="boss"] [data-testid="group-message-content"]')).toHaveText('重启之后还在吗');

    const now = new Date();
    const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1, 9, 5).getTime();
    const stored = [
      { id: 'grp_1_a', agentId: 'cc', agentName: 'CC', agentIcon: '🏗️', content: '昨天的话', timestamp: yesterday, mentions: [] },
    ];
    await host.restart({ 'orlinde-group-chat': JSON.stringify(stored) });
    await page.goto(host.firstUrl);
    await openChat(page, host);
    await expect(page.getByTestId('group-message-time')).toHaveText(['昨天 09:05']);
  } finally {
    fake.close();
  }
});

test('with a vault and the knowledge switch on, each agent cites only the notes it may read', async ({ page, host }) => {
  const fake = await fakeDeepSeek();
  const vault = await mkdtemp(join(tmpdir(), 'orlinde-e2e-vault-'));
  try {
    await mkdir(join(vault, '.obsidian'));
    await mkdir(join(vault, '01-CC专用'));
    await mkdir(join(vault, '02-小黑专用'));
    await mkdir(join(vault, 'projects'));
    await writeFile(join(vault, '01-CC专用', 'audit.md'), '# 轨道审计\n\n轨道计划的预算审计由 CC 负责。\n');
    await writeFile(join(vault, '02-小黑专用', 'data.md'), '# 轨道数据\n\n轨道计划的预算数据由小黑整理。\n');
    await writeFile(join(vault, 'projects', 'orbit.md'), '# 轨道计划\n\n轨道计划的预算是三百万。\n');
    await connectTeam(page, host, fake);
    expect(await callBridge(page, 'vault.connect', { path: vault })).toMatchObject({ ok: true });
    expect(await callBridge(page, 'knowledge.initialize', {})).toMatchObject({ ok: true });

    await openChat(page, host);
    const toggle = page.getByTestId('knowledge-switch');
    await expect(toggle).toBeEnabled();
    await expect(toggle).not.toBeChecked();
    await toggle.check();
    await expect(toggle).toBeChecked();

    await send(page, '@cc @hermes 轨道计划 预算');
    const ccRow = page.locator('[data-agent="cc"]');
    const heiRow = page.locator('[data-agent="hermes"]');
    await expect(ccRow.getByTestId('source-link')).toHaveCount(2, { timeout: 10_000 });
    await expect(heiRow.getByTestId('source-link')).toHaveCount(2);
    const titles = async (row: typeof ccRow) => (await row.getByTestId('source-link').allTextContents()).sort();
    expect(await titles(ccRow)).toEqual(['轨道审计', '轨道计划']);
    expect(await titles(heiRow)).toEqual(['轨道数据', '轨道计划']);

    const prompt = (who: string) =>
      fake.requests.find((r) => r.messages[0].content.startsWith(`你是${who}`))!.messages.at(-1)!.content;
    expect(prompt('CC').startsWith('阿岚: @cc @hermes 轨道计划 预算\n\n\n## 知识库参考\n')).toBe(true);
    expect(prompt('CC')).toContain('`01-CC专用/audit.md`');
    expect(prompt('CC')).not.toContain('02-小黑专用');
    expect(prompt('小黑')).toContain('`02-小黑专用/data.md`');
    expect(prompt('小黑')).not.toContain('01-CC专用');

    await ccRow.getByTestId('source-link').filter({ hasText: '轨道审计' }).click();
    await expect(page.getByTestId('source-panel-text')).toContainText('轨道计划的预算审计由 CC 负责');
  } finally {
    fake.close();
    await rm(vault, { recursive: true, force: true });
  }
});

test('a reply shows as safe Markdown, and its agent is typing until it lands', async ({ page, host }) => {
  const fake = await fakeDeepSeek();
  fake.reply = () => '**粗体** 和 `代码`';
  try {
    await connectTeam(page, host, fake);
    await openChat(page, host);
    await send(page, '@cc 看看');
    await expect(page.getByTestId('group-typing')).toContainText('CC');
    const reply = page.locator('[data-agent="cc"] [data-testid="group-message-content"]');
    await expect(reply.locator('strong')).toHaveText('粗体');
    await expect(reply.locator('code')).toHaveText('代码');
    await expect(page.getByTestId('group-typing')).toHaveCount(0);
  } finally {
    fake.close();
  }
});
