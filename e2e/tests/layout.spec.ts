// Every page with a lived-in store (40 agents with 30-character names, 200
// group messages, a long classic conversation, long task titles), at the
// usual window size and at the window's minimum, in both languages. A page
// fails when an element spills over its container or the window sideways,
// when a chat's input is out of view, or when English mode shows Chinese
// outside the names and texts that stay Chinese in every language.
// Screenshots of each are left in build-e2e/screenshots/.
import type { Page } from '@playwright/test';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expect, test, type Host } from '../support/server';

const SHOTS = fileURLToPath(new URL('../../build-e2e/screenshots/', import.meta.url));

const LATIN_NAME = 'Maximilian Alexander Brightwat'; // 30 characters
const LATIN_WORD = 'Supercalifragilisticexpialidoc'; // 30 characters, no break
const HAN_NAME = '知识产权与合同审查及诉讼策略高级顾问兼项目协调与客户沟通负责人'; // 30 characters

function agentName(i: number): string {
  const base = [LATIN_NAME, HAN_NAME, LATIN_WORD][i % 3];
  return (String(i).padStart(2, '0') + base).slice(0, 30);
}

const ICONS = ['🎨', '📊', '🔧', '🤖', '🦊', '🐙'];

function seed(): { items: Record<string, string>; texts: string[] } {
  const now = Date.now();
  const texts: string[] = [];
  const agents = Array.from({ length: 40 }, (_, i) => {
    const name = agentName(i);
    texts.push(name);
    return {
      name,
      description: `${name} 的描述`,
      icon: ICONS[i % ICONS.length],
      permissions: { fileAccess: 'inherit', networkAccess: 'inherit' },
      id: `custom_${1_700_000_000_000 + i}_a${i}`,
      createdAt: 1_700_000_000_000 + i,
    };
  });

  const members = [
    ['ling', '小灵', '✨'],
    ['cc', 'CC', '🏗️'],
    ['hermes', '小黑', '🧬'],
    ['codex', 'Codex', '📝'],
    ['flash', '闪电', '🔌'],
  ];
  const replies = [
    '**粗体** 和 `code`，以及一个很长的词 ' + 'Pneumonoultramicroscopicsilicovolcanoconiosis'.repeat(3),
    '| 列一 | 列二 | 列三 | 列四 | 列五 | 列六 | 列七 | 列八 |\n|---|---|---|---|---|---|---|---|\n' +
      '| 很长的单元格内容一 | 很长的单元格内容二 | 很长的单元格内容三 | 很长的单元格内容四 | 很长的单元格内容五 | 很长的单元格内容六 | 很长的单元格内容七 | 很长的单元格内容八 |',
    '> '.repeat(12) + '深层引用 deep quote',
    '```\n' + 'const x = ' + '"a"'.repeat(80) + ';\n```',
    '收到 @CC 请看一下 https://example.com/' + 'a'.repeat(120),
  ];
  const group = Array.from({ length: 200 }, (_, i) => {
    const mine = i % 4 === 0;
    const [agentId, agentName, agentIcon] = mine ? ['boss', '阿岚', '👑'] : members[i % members.length];
    const content = mine ? `第 ${i} 条：@小灵 ${'请安排一下'.repeat(i % 7 === 0 ? 30 : 1)}` : replies[i % replies.length];
    texts.push(content);
    return { id: `grp_${i}_x`, agentId, agentName, agentIcon, content, timestamp: now - (200 - i) * 60_000, mentions: [] };
  });

  const classicReplies = [
    '| 项目 | 说明 | 负责人 | 截止日期 | 状态 | 备注 | 优先级 | 预算 | 进度 | 风险 |\n|---|---|---|---|---|---|---|---|---|---|\n' +
      '| 合同审查 | 审查供应商合同的全部条款 | 法务部 | 2026-12-31 | 进行中 | 需要外部律师意见 | 高 | 五万元 | 60% | 中 |',
    '> > > > > > > > > > > > > > > > > > > > 很深的引用 deep',
    '```js\n' + 'console.log("' + 'x'.repeat(300) + '");\n```',
    '普通的一段回答。' + '这是一个很长的段落，'.repeat(40),
    LATIN_WORD.repeat(8),
  ];
  const classic = Array.from({ length: 160 }, (_, i) => {
    const user = i % 2 === 0;
    const content = user ? `问题 ${i}：${'请详细说明'.repeat(i % 5 === 0 ? 20 : 1)}` : classicReplies[(i >> 1) % classicReplies.length];
    texts.push(content);
    return {
      id: `msg_${i}`,
      role: user ? 'user' : 'assistant',
      content,
      timestamp: now - (160 - i) * 30_000,
      status: 'done',
    };
  });

  const tasks = Array.from({ length: 12 }, (_, i) => {
    const title = `任务 ${i}：${'整理并审查全部供应商合同条款'.repeat(3)} ${LATIN_WORD}`;
    texts.push(title);
    const status = ['queued', 'running', 'completed', 'failed'][i % 4];
    return {
      title,
      agentId: agents[i].id,
      agentName: agents[i].name,
      status,
      progress: status === 'completed' ? 100 : 30,
      id: `task_${i}_t`,
      createdAt: now - 600_000,
      ...(status === 'completed' || status === 'failed' ? { completedAt: now - 60_000 } : {}),
    };
  });

  return {
    items: {
      'orlinde-onboarding-completed': 'true',
      // Loopback only: the first-run tasks page probes the model service when it opens.
      'orlinde-safety-config': JSON.stringify({ level: 'custom', fileAccess: 'project', networkAccess: 'local', configured: true }),
      'orlinde-custom-agents': JSON.stringify(agents),
      'orlinde-group-chat': JSON.stringify(group),
      orlinde_messages: JSON.stringify(classic),
      orlinde_tasks: JSON.stringify(tasks),
      orlinde_api_key: 'sk-' + 'a'.repeat(32),
    },
    texts,
  };
}

// Texts that stay Chinese in the English interface: the team's Chinese
// names (chips and message authors show them in every language), the
// language button, the role catalogue's fixed descriptions, and the settings
// page's update button, whose three texts are fixed Chinese.
const ALLOWED_HAN: readonly (string | RegExp)[] = [
  '阿岚',
  '小灵',
  '小黑',
  '闪电',
  '飞书',
  '微信',
  '中文',
  '调度官 — 对话路由与任务调度',
  '架构师 — 软件架构与系统设计',
  '深度研究员 — 技术研究与分析',
  '全栈编码员 — 编码实现与文档',
  '电力专家 — 电力工程与管理',
  '检查更新',
  '检查中...',
  '发现新版本，点击更新',
];

interface PageCase {
  name: string;
  path: string;
  ready: (page: Page) => Promise<void>;
  tabs?: string[];
}

const PAGES: PageCase[] = [
  { name: 'office', path: '/office', ready: (p) => expect(p.getByTestId('desk-boss')).toBeVisible() },
  { name: 'tasks', path: '/tasks', ready: (p) => expect(p.getByTestId('task-panel')).toBeVisible() },
  {
    name: 'chat',
    path: '/chat',
    ready: (p) => expect(p.getByTestId('group-message').first()).toBeVisible(),
  },
  {
    name: 'legacy-chat',
    path: '/chat/legacy',
    ready: (p) => expect(p.getByTestId('chat-message').first()).toBeVisible(),
  },
  {
    name: 'profile',
    path: '/profile',
    ready: (p) => expect(p.getByTestId('profile-page')).toBeVisible(),
    tabs: ['overview', 'role', 'skills', 'knowledge', 'monitor', 'profileAnalysis'],
  },
  { name: 'create-agent', path: '/agents/create', ready: (p) => expect(p.getByTestId('create-agent-name')).toBeVisible() },
  { name: 'model-config', path: '/model-config', ready: (p) => expect(p.getByTestId('model-config-finish')).toBeVisible() },
  { name: 'settings', path: '/settings', ready: (p) => expect(p.getByTestId('app-main')).toBeVisible() },
  { name: 'safety-guide', path: '/safety-guide', ready: (p) => expect(p.getByTestId('app-main')).toBeVisible() },
  { name: 'auto-tasks', path: '/auto-tasks', ready: (p) => expect(p.getByTestId('app-main')).toBeVisible() },
  { name: 'docker-guide', path: '/docker-guide', ready: (p) => expect(p.getByTestId('app-main')).toBeVisible() },
];

interface Finding {
  what: string;
  where: string;
}

// Runs in the page: elements wider than their container or the window, and
// text spilling out of its box. A container that clips or scrolls sideways
// is the intended way out for what it holds.
function findOverflow(): Finding[] {
  const out: Finding[] = [];
  const vw = document.documentElement.clientWidth;
  const describe = (el: Element) => {
    const id = el.getAttribute('data-testid');
    const cls = typeof el.className === 'string' ? el.className.split(' ')[0] : '';
    return `${el.tagName.toLowerCase()}${id ? `[${id}]` : ''}${cls ? `.${cls}` : ''} "${(el.textContent ?? '').trim().slice(0, 30)}"`;
  };
  // Inside a container that scrolls sideways (or a decoration that is
  // clipped on purpose): what sticks out is reached by scrolling.
  const clipped = (el: Element): boolean => {
    const decoration = el.closest('[aria-hidden="true"]') !== null;
    for (let a = el.parentElement; a; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.overflowX !== 'visible') {
        const r = a.getBoundingClientRect();
        const e = el.getBoundingClientRect();
        if (e.left >= r.left - 1 && e.right <= r.right + 1) return false;
        return s.overflowX === 'auto' || s.overflowX === 'scroll' || decoration;
      }
    }
    return false;
  };
  for (const el of Array.from(document.querySelectorAll('body *'))) {
    const s = getComputedStyle(el);
    if (s.display === 'none' || s.visibility === 'hidden' || s.position === 'fixed') continue;
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    const parent = el.parentElement;
    if ((r.right > vw + 1 || r.left < -1) && !clipped(el)) {
      out.push({ what: `outside the window (${Math.round(r.left)}..${Math.round(r.right)} of ${vw})`, where: describe(el) });
      continue;
    }
    if (parent && s.position !== 'absolute' && getComputedStyle(parent).overflowX === 'visible') {
      const p = parent.getBoundingClientRect();
      if ((r.right > p.right + 1 || r.left < p.left - 1) && !clipped(el)) {
        out.push({ what: `wider than its container by ${Math.round(Math.max(r.right - p.right, p.left - r.left))} px`, where: describe(el) });
        continue;
      }
    }
    if (s.overflowX === 'visible' && el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0 && !(el instanceof HTMLHtmlElement)) {
      const own = Array.from(el.childNodes).some((n) => n.nodeType === Node.TEXT_NODE && n.textContent!.trim() !== '');
      if (own) out.push({ what: `text spills ${el.scrollWidth - el.clientWidth} px`, where: describe(el) });
    }
  }
  return out;
}

// Runs in the page: visible texts (text nodes, placeholders) holding Han characters.
function findHan(): string[] {
  const han = /\p{Script=Han}/u;
  const found: string[] = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = (n.textContent ?? '').trim();
    if (!text || !han.test(text)) continue;
    const el = n.parentElement!;
    const s = getComputedStyle(el);
    if (s.display === 'none' || s.visibility === 'hidden' || el.closest('[hidden], option, script, style')) continue;
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    found.push(text);
  }
  for (const el of Array.from(document.querySelectorAll('input[placeholder], textarea[placeholder]'))) {
    const text = el.getAttribute('placeholder') ?? '';
    if (han.test(text) && (el as HTMLElement).offsetWidth > 0) found.push(text);
  }
  return found;
}

function allowedHan(text: string, seeded: readonly string[]): boolean {
  if (seeded.some((s) => s.includes(text))) return true;
  // Parts of a seeded text split by markup (a mention, a bold run).
  const pieces = text.split(/[\s@：:，,。]+/).filter((p) => /\p{Script=Han}/u.test(p));
  if (pieces.length > 0 && pieces.every((p) => seeded.some((s) => s.includes(p)) || ALLOWED_HAN.includes(p))) return true;
  return ALLOWED_HAN.some((a) => (typeof a === 'string' ? a === text : a.test(text)));
}

async function settle(page: Page) {
  // Past the page's cross-fade.
  await page.waitForTimeout(450);
}

async function checkPage(page: Page, label: string, lang: string, seeded: readonly string[], problems: string[]) {
  for (const f of await page.evaluate(findOverflow)) problems.push(`${label}: ${f.what}: ${f.where}`);
  if (lang === 'en') {
    for (const text of await page.evaluate(findHan)) {
      if (!allowedHan(text, seeded)) problems.push(`${label}: Chinese in English mode: "${text.slice(0, 60)}"`);
    }
  }
  await page.screenshot({ path: join(SHOTS, `${label}.png`) });
}

async function chatInputVisible(page: Page, testid: string, label: string, problems: string[]) {
  const input = page.getByTestId(testid);
  const box = await input.boundingBox();
  const size = page.viewportSize()!;
  if (!box || box.y < 0 || box.y + box.height > size.height || !(await input.isVisible())) {
    problems.push(`${label}: the input is out of view (${JSON.stringify(box)})`);
  }
}

for (const lang of ['zh-CN', 'en'] as const) {
  for (const size of [
    { width: 1280, height: 800 },
    { width: 900, height: 600 },
  ]) {
    test(`every page holds its shape at ${size.width}x${size.height} in ${lang}`, async ({ page, host }) => {
      test.setTimeout(180_000);
      await mkdir(SHOTS, { recursive: true });
      const { items, texts } = seed();
      await host.restart(items);
      await page.setViewportSize(size);
      await open(page, host, lang);
      const problems: string[] = [];
      const suffix = `${size.width}x${size.height}-${lang}`;
      for (const p of PAGES) {
        await page.goto(host.origin + p.path);
        await p.ready(page);
        await expect(page.locator('html')).toHaveAttribute('lang', lang);
        await settle(page);
        if (p.name === 'chat') await chatInputVisible(page, 'group-input', `${p.name}-${suffix}`, problems);
        if (p.name === 'legacy-chat') await chatInputVisible(page, 'chat-input', `${p.name}-${suffix}`, problems);
        if (p.name === 'chat' || p.name === 'legacy-chat') {
          // A wide table and a deep quote in a reply, brought into view.
          const table = page.locator('.md-body table').last();
          await table.scrollIntoViewIfNeeded();
          await settle(page);
          await checkPage(page, `${p.name}-table-${suffix}`, lang, texts, problems);
          const quote = page.locator('.md-body blockquote').last();
          await quote.scrollIntoViewIfNeeded();
          await settle(page);
          await checkPage(page, `${p.name}-quote-${suffix}`, lang, texts, problems);
          await page.getByTestId(p.name === 'chat' ? 'group-input' : 'chat-input').scrollIntoViewIfNeeded();
        }
        if (p.tabs) {
          for (const tab of p.tabs) {
            await page.getByTestId(`profile-tab-${tab}`).click();
            await settle(page);
            await checkPage(page, `${p.name}-${tab}-${suffix}`, lang, texts, problems);
          }
        } else {
          await checkPage(page, `${p.name}-${suffix}`, lang, texts, problems);
        }
      }
      expect(problems).toEqual([]);
    });
  }
}

async function open(page: Page, host: Host, lang: string) {
  await page.goto(host.firstUrl);
  await expect(page.getByTestId('desk-boss')).toBeVisible();
  if (lang === 'en') {
    await page.getByTestId('language-toggle').click();
    await expect(page.locator('html')).toHaveAttribute('lang', 'en');
  }
}
