// The dark theme: with the system asking for a dark appearance, the pages
// draw dark and every text keeps WCAG AA contrast against what lies behind
// it (4.5:1, 3:1 for large text) wherever the light theme does, and is never
// less legible than in the light theme where the light theme falls short.
// Screenshots of the dark pages are left in build-e2e/screenshots/.
import type { Page } from '@playwright/test';
import { mkdir } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { expect, test } from '../support/server';

const SHOTS = fileURLToPath(new URL('../../build-e2e/screenshots/', import.meta.url));

interface TextSample {
  where: string;
  color: string;
  background: string;
  ratio: number;
  large: boolean;
}

// Runs in the page: every visible element with text of its own, its colour
// and the colour behind it (the ancestors' backgrounds laid over each other,
// over the page's), and their contrast ratio.
function sampleTexts(): TextSample[] {
  type Rgba = [number, number, number, number];
  const parse = (c: string): Rgba => {
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) return [0, 0, 0, 0];
    const p = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const over = (top: Rgba, under: Rgba): Rgba => {
    const a = top[3] + under[3] * (1 - top[3]);
    if (a === 0) return [0, 0, 0, 0];
    const mix = (i: number) => (top[i] * top[3] + under[i] * under[3] * (1 - top[3])) / a;
    return [mix(0), mix(1), mix(2), a];
  };
  const luminance = (c: Rgba) => {
    const ch = c.slice(0, 3).map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * ch[0] + 0.7152 * ch[1] + 0.0722 * ch[2];
  };
  const behind = (el: Element): Rgba => {
    const layers: Rgba[] = [];
    for (let a: Element | null = el; a; a = a.parentElement) layers.push(parse(getComputedStyle(a).backgroundColor));
    let c: Rgba = [255, 255, 255, 1]; // the canvas
    const canvas = parse(getComputedStyle(document.documentElement).backgroundColor);
    if (canvas[3] > 0) c = over(canvas, c);
    for (let i = layers.length - 1; i >= 0; i--) c = over(layers[i], c);
    return c;
  };
  const out: TextSample[] = [];
  for (const el of Array.from(document.querySelectorAll('body *'))) {
    const own = Array.from(el.childNodes)
      .filter((n) => n.nodeType === Node.TEXT_NODE)
      .map((n) => n.textContent ?? '')
      .join('');
    // Emoji draw in their own colours, whatever the text colour is.
    if (!own.trim() || /^[\p{Extended_Pictographic}\u{FE0F}\u{200D}\s]+$/u.test(own)) continue;
    const s = getComputedStyle(el);
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0 || s.visibility !== 'visible') continue;
    // Inactive controls are exempt from the contrast rule.
    if ((el as HTMLButtonElement).disabled || el.closest('[aria-hidden="true"]')) continue;
    let opacity = 1;
    for (let a: Element | null = el; a; a = a.parentElement) opacity *= Number(getComputedStyle(a).opacity);
    if (opacity < 0.1) continue;
    const bg = behind(el);
    const fg = over([...parse(s.color).slice(0, 3), parse(s.color)[3] * opacity] as Rgba, bg);
    const [l1, l2] = [luminance(fg), luminance(bg)].sort((a, b) => b - a);
    const size = parseFloat(s.fontSize);
    const id = el.closest('[data-testid]')?.getAttribute('data-testid') ?? '';
    const cls = typeof el.className === 'string' ? el.className.split(' ')[0] : '';
    out.push({
      where: `${el.tagName.toLowerCase()}.${cls} in [${id}] "${(el.textContent ?? '').trim().slice(0, 24)}"`,
      color: s.color,
      background: `rgb(${bg.slice(0, 3).map(Math.round).join(', ')})`,
      ratio: (l1 + 0.05) / (l2 + 0.05),
      large: size >= 24 || (size >= 18.66 && Number(s.fontWeight) >= 700),
    });
  }
  return out;
}

const PAGES = [
  { name: 'office', path: '/office', ready: (p: Page) => expect(p.getByTestId('desk-boss')).toBeVisible() },
  { name: 'chat', path: '/chat', ready: (p: Page) => expect(p.getByTestId('group-message').first()).toBeVisible() },
  { name: 'settings', path: '/settings', ready: (p: Page) => expect(p.getByTestId('device-registered')).toBeVisible() },
];

// The page's texts once nothing more arrives (a status line, a loaded view):
// the same texts are compared in both themes.
async function settledTexts(page: Page) {
  let last = await page.evaluate(sampleTexts);
  for (let i = 0; i < 20; i++) {
    await page.waitForTimeout(250);
    const now = await page.evaluate(sampleTexts);
    if (now.map((t) => t.where).join('\n') === last.map((t) => t.where).join('\n')) return now;
    last = now;
  }
  return last;
}

test('dark pages keep the light theme\'s text contrast, WCAG AA wherever it has it', async ({ page, host }) => {
  const now = Date.now();
  await host.restart({
    'orlinde-onboarding-completed': 'true',
    // With a key the chat shows its conversation and an enabled input.
    orlinde_api_key: 'sk-' + 'a'.repeat(32),
    'orlinde-group-chat': JSON.stringify([
      { id: 'grp_1_a', agentId: 'boss', agentName: '阿岚', agentIcon: '👑', content: '@小灵 安排一下', timestamp: now - 60_000, mentions: ['ling'] },
      { id: 'grp_2_b', agentId: 'ling', agentName: '小灵', agentIcon: '✨', content: '**收到**，马上安排 `task`', timestamp: now - 30_000, mentions: [] },
    ]),
  });
  await page.setViewportSize({ width: 1280, height: 800 });
  await mkdir(SHOTS, { recursive: true });
  await page.goto(host.firstUrl);
  const failures: string[] = [];
  for (const p of PAGES) {
    await page.emulateMedia({ colorScheme: 'light' });
    await page.goto(new URL(p.path, host.origin).toString());
    await p.ready(page);
    const light = await settledTexts(page);
    await page.emulateMedia({ colorScheme: 'dark' });
    // The page itself is dark: its background, not only its text.
    await expect
      .poll(() => page.evaluate(() => getComputedStyle(document.body).backgroundColor))
      .toBe('rgb(26, 26, 26)');
    const dark = await settledTexts(page);
    await page.screenshot({ path: `${SHOTS}dark-${p.name}-1280x800.png` });
    expect(dark.map((t) => t.where), p.name).toEqual(light.map((t) => t.where));
    expect(dark.length, p.name).toBeGreaterThan(5);
    dark.forEach((d, i) => {
      const aa = d.large ? 3 : 4.5;
      const want = Math.min(aa, light[i].ratio) - 0.05;
      if (d.ratio < want) {
        failures.push(
          `${p.name}: ${d.where}: ${d.color} on ${d.background} is ${d.ratio.toFixed(2)}:1 ` +
            `(light ${light[i].ratio.toFixed(2)}:1, wanted ${(want + 0.05).toFixed(2)})`,
        );
      }
    });
  }
  expect(failures).toEqual([]);
});

test('the pages carry the application icon as their favicon', async ({ page, host }) => {
  const missing: string[] = [];
  page.on('response', (r) => {
    if (r.status() === 404) missing.push(r.url());
  });
  await page.goto(host.firstUrl);
  await expect(page.getByTestId('skip-onboarding')).toBeVisible();
  const href = await page.locator('link[rel="icon"]').getAttribute('href');
  expect(href).toBe('/favicon.svg');
  const res = await page.request.get(new URL(href!, host.origin).toString());
  expect(res.status()).toBe(200);
  expect(res.headers()['content-type']).toContain('image/svg+xml');
  expect(await res.text()).toContain('<title>Orlinde</title>');
  expect(missing).toEqual([]);
});
