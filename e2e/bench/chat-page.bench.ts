// Classic chat page figures in Chromium against the server host:
// - a 50 KB reply streamed in 5,000 pieces: the page's main-thread time over
//   the whole reply (targets: total <= 250 ms of rendering, no task > 16 ms),
//   taken from a Chromium trace;
// - a stored conversation of 2,000 messages: page load to the first paint
//   with the conversation drawn (target <= 300 ms).
import { writeFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import type { Browser, Page } from '@playwright/test';
import { test } from '../support/server';
import { ipc } from '../support/ipc';

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

function sampleReply(bytes: number): string {
  let out = '';
  for (let i = 0; Buffer.byteLength(out) < bytes; i++) {
    switch (i % 5) {
      case 0: out += `## 第 ${i} 部分\n\n`; break;
      case 1: out += `这是一段说明文字，包含 **重点内容** 和 \`代码片段\`，以及一个链接 https://example.org/docs/${i}。\n第二行继续说明。\n\n`; break;
      case 2: out += '- 第一项要点\n- 第二项要点，稍长一些\n- 第三项\n\n'; break;
      case 3: out += `\`\`\`python\nfor i in range(10):\n    print(i * ${i})\n\`\`\`\n\n`; break;
      default: out += '| 名称 | 数值 |\n|---|---:|\n| 甲 | 1 |\n| 乙 | 2 |\n\n';
    }
  }
  return out;
}

function pieces(text: string, n: number): string[] {
  const chars = [...text];
  const step = Math.ceil(chars.length / n);
  const out: string[] = [];
  for (let i = 0; i < chars.length; i += step) out.push(chars.slice(i, i + step).join(''));
  return out;
}

async function fakeDeepSeek(reply: string): Promise<{ server: Server; origin: string }> {
  const server = createServer((req, res) => {
    let raw = '';
    req.on('data', (c) => (raw += c));
    req.on('end', async () => {
      const body = JSON.parse(raw);
      if (!body.stream) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ choices: [{ message: { content: 'pong' } }] }));
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      const parts = pieces(reply, 5000);
      for (let i = 0; i < parts.length; i++) {
        res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: parts[i] } }] })}\n\n`);
        if (i % 5 === 4) await sleep(2);
      }
      res.end('data: [DONE]\n\n');
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, origin: `http://127.0.0.1:${(server.address() as AddressInfo).port}` };
}

async function configure(page: Page, firstUrl: string, endpoint: string) {
  await page.goto(firstUrl);
  await page.getByTestId('skip-onboarding').click();
  await page.getByTestId('page-Office').waitFor();
  await ipc(page, 'safety.setLevel', { level: 'basic' });
  await ipc(page, 'models.configUpdate', { provider: 'deepseek', apiKey: 'sk-' + 'bench'.repeat(5), apiEndpoint: endpoint });
  await ipc(page, 'models.configTest', { provider: 'deepseek' });
  for (let i = 0; i < 100; i++) {
    // Read through an update that changes nothing ("configLoad" would reload
    // the stored settings and drop the test in flight).
    const v = (await ipc(page, 'models.configUpdate', { provider: 'deepseek' })) as { providers: Array<{ testResult: string }> };
    if (v.providers[0].testResult === 'success') break;
    await sleep(100);
  }
  await ipc(page, 'models.configFinish');
}

interface TraceEvent {
  name: string;
  ph: string;
  pid: number;
  tid: number;
  ts: number;
  dur?: number;
  tdur?: number; // thread (CPU) time; wall time on a busy machine also counts waiting to run
  args?: { name?: string };
}

// Main-thread tasks of the page's renderer: total and longest CPU time, in ms.
function mainThreadTasks(trace: Buffer): {
  totalMs: number;
  longestMs: number;
  over16: number;
  tasks: number;
  drawMs: number;
  draws: number;
  callbackMs: number;
  top: string;
} {
  const events: TraceEvent[] = JSON.parse(trace.toString()).traceEvents;
  const mains = new Set(
    events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`),
  );
  const byThread = new Map<string, number[]>();
  const spans = new Map<string, Array<[number, number]>>(); // [start, end] of each task
  const starts = new Map<string, number[]>();
  const frames = new Map<string, number[]>(); // start times of animation-frame callbacks
  let callbackUs = 0; // CPU time of the page's own drawing callbacks (with the style and layout they force)
  for (const e of events) {
    if (e.ph === 'X' && e.name === 'FireAnimationFrame' && mains.has(`${e.pid}:${e.tid}`)) {
      frames.set(`${e.pid}:${e.tid}`, [...(frames.get(`${e.pid}:${e.tid}`) ?? []), e.ts]);
      callbackUs += e.tdur ?? e.dur ?? 0;
    }
    if (e.ph !== 'X' || e.name !== 'RunTask' || !mains.has(`${e.pid}:${e.tid}`)) continue;
    const key = `${e.pid}:${e.tid}`;
    if (!byThread.has(key)) byThread.set(key, []);
    byThread.get(key)!.push((e.tdur ?? e.dur ?? 0) / 1000);
    spans.set(key, [...(spans.get(key) ?? []), [e.ts, e.ts + (e.dur ?? 0)]]);
    starts.set(key, [...(starts.get(key) ?? []), e.ts / 1000]);
  }
  const main = [...byThread.keys()].sort((a, b) => byThread.get(b)!.length - byThread.get(a)!.length)[0];
  const durations = main ? byThread.get(main)! : [];
  const at = main ? starts.get(main)! : [];
  const order = durations.map((d, i) => [d, at[i] - (at[0] ?? 0)]).sort((a, b) => b[0] - a[0]);
  const top = order.slice(0, 5).map(([d, t]) => `${d.toFixed(0)} ms at +${t.toFixed(0)}`).join(', ');
  // The tasks that drew the page: those that ran an animation-frame callback.
  const fired = main ? (frames.get(main) ?? []) : [];
  const span = main ? spans.get(main)! : [];
  const drawing = durations.filter((_, i) => fired.some((t) => t >= span[i][0] && t < span[i][1]));
  return {
    totalMs: durations.reduce((a, b) => a + b, 0),
    drawMs: drawing.reduce((a, b) => a + b, 0),
    callbackMs: callbackUs / 1000,
    draws: drawing.length,
    longestMs: Math.max(0, ...durations),
    over16: durations.filter((d) => d > 16).length,
    tasks: durations.length,
    top,
  };
}

test('classic chat: 50 KB reply in 5,000 pieces, and a 2,000-message conversation', async ({ page, host, browser }) => {
  const reply = sampleReply(50 * 1024);
  const peer = await fakeDeepSeek(reply);
  try {
    await configure(page, host.firstUrl, peer.origin + '/chat/completions');
    await page.goto(host.origin + '/chat/legacy');
    await page.getByTestId('chat-empty').waitFor();

    // The same reply three times, each in a new conversation; medians.
    const replies: Array<ReturnType<typeof mainThreadTasks> & { wallMs: number }> = [];
    for (let run = 0; run < 3; run++) {
      if (run > 0) {
        await page.getByTestId('chat-new').click();
        await page.getByTestId('chat-empty').waitFor();
      }
      await (browser as Browser).startTracing(page, {
        categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'toplevel'],
      });
      const t0 = Date.now();
      await page.getByTestId('chat-input').fill('bench');
      await page.getByTestId('chat-input').press('Enter');
      await page.locator('[data-role="assistant"][data-status="done"]').waitFor({ timeout: 120_000 });
      const wallMs = Date.now() - t0;
      const traceBuf = await (browser as Browser).stopTracing();
      if (process.env.CHAT_TRACE) writeFileSync(`${process.env.CHAT_TRACE}.${run}.json`, traceBuf);
      replies.push({ ...mainThreadTasks(traceBuf), wallMs });
    }
    const med = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const each = (f: (r: (typeof replies)[number]) => number, digits = 0) => replies.map((r) => f(r).toFixed(digits)).join(', ');
    console.log(
      `chat page, 50 KB reply in 5000 pieces (median of ${replies.length}): main thread CPU ${med(replies.map((r) => r.totalMs)).toFixed(0)} ms ` +
        `(${each((r) => r.totalMs)}; target <= 250 ms), of which drawing frames ${med(replies.map((r) => r.drawMs)).toFixed(0)} ms ` +
        `(${each((r) => r.drawMs)}) in ${med(replies.map((r) => r.draws))} frames over ${med(replies.map((r) => r.wallMs))} ms, ` +
        `of which the page's drawing callbacks ${med(replies.map((r) => r.callbackMs)).toFixed(0)} ms (${each((r) => r.callbackMs)}); ` +
        `longest task ${med(replies.map((r) => r.longestMs)).toFixed(1)} ms CPU (${each((r) => r.longestMs, 1)}), ` +
        `tasks over 16 ms ${each((r) => r.over16)} (target 0); longest of the last run: ${replies[replies.length - 1].top}`,
    );

    // 2,000 stored messages, opened by loading the page.
    const stored = [];
    const answer = sampleReply(600);
    for (let i = 0; i < 2000; i++) {
      const user = i % 2 === 0;
      stored.push({
        id: `msg_${i}`,
        role: user ? 'user' : 'assistant',
        content: user ? `请解释一下第 ${i} 个问题` : answer,
        timestamp: Date.now() - (2000 - i) * 1000,
        status: 'done',
      });
    }
    await host.restart({ orlinde_messages: JSON.stringify(stored) });
    await page.goto(host.firstUrl);
    await page.getByTestId('page-Office').waitFor();
    const runs: number[] = [];
    for (let i = 0; i < 3; i++) {
      await page.goto(host.origin + '/chat/legacy');
      const ms = await page.evaluate(
        () =>
          new Promise<number>((resolve) => {
            const check = () => {
              if (document.querySelector('[data-testid="chat-message"]')) {
                requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0));
              } else {
                setTimeout(check, 5);
              }
            };
            check();
          }),
      );
      runs.push(ms);
    }
    runs.sort((a, b) => a - b);
    console.log(
      `chat page, 2000 stored messages: page load to first paint median ${runs[1].toFixed(0)} ms ` +
        `(${runs.map((r) => r.toFixed(0)).join(', ')}) (target <= 300 ms)`,
    );
  } finally {
    peer.server.close();
  }
});
