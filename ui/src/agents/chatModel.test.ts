import { describe, expect, it } from 'vitest';
import {
  answeredBy,
  applyEvent,
  awayFromBottom,
  codeGrowth,
  isSendKey,
  modelFromView,
  prependOlder,
  relativeTime,
  type ChatEvent,
} from './chatModel';

const view = {
  revision: 3,
  hasKey: true,
  isStreaming: true,
  messages: [
    { id: 'u', role: 'user' as const, content: 'q', timestamp: 0, status: 'done' as const },
    { id: 'a', role: 'assistant' as const, html: '<p>x</p>', tail: '<p>y', timestamp: 0, status: 'streaming' as const },
  ],
};

function ev(revision: number, kind: ChatEvent['kind'], rest: Partial<ChatEvent> = {}): ChatEvent {
  return { revision, kind, isStreaming: true, ...rest };
}

describe('applyEvent', () => {
  it('appends pieces to one body without touching the list, and drops what it has seen', () => {
    const model = modelFromView(view);
    const list = model.messages;
    const r = applyEvent(model, ev(4, 'delta', { id: 'a', settled: ['<p>y1</p>'], tailKeep: 0, tailAdd: '<p>z' }));
    expect(r.result).toBe('body');
    expect(model.messages).toBe(list);
    expect(model.bodies.get('a')!.pieces).toEqual(['<p>x</p>', '<p>y1</p>']);
    expect(model.bodies.get('a')!.tail).toBe('<p>z');
    // The tail changes by what the service sends: kept units, then new text
    // (offsets count UTF-16 units, so a character outside the BMP counts two).
    applyEvent(model, ev(5, 'delta', { id: 'a', tailKeep: 3, tailAdd: '😀z2</p>' }));
    expect(model.bodies.get('a')!.tail).toBe('<p>😀z2</p>');
    applyEvent(model, ev(6, 'delta', { id: 'a', tailKeep: 5, tailAdd: '!' }));
    expect(model.bodies.get('a')!.tail).toBe('<p>😀!');
    expect(applyEvent(model, ev(6, 'delta', { id: 'a', settled: ['dup'] })).result).toBe('stale');
  });

  it('asks for the view again when a revision was missed', () => {
    const model = modelFromView(view);
    expect(applyEvent(model, ev(6, 'clear')).result).toBe('gap');
    expect(applyEvent(model, ev(4, 'delta', { id: 'unknown' })).result).toBe('gap');
  });

  it('keeps the streamed body when the end brings no HTML', () => {
    const model = modelFromView(view);
    const r = applyEvent(model, ev(4, 'update', { isStreaming: false, message: { ...view.messages[1], status: 'done', html: undefined, tail: undefined } }));
    expect(r.result).toBe('list');
    expect(model.bodies.get('a')!.pieces).toEqual(['<p>x</p>', '<p>y']);
    expect(model.bodies.get('a')!.tail).toBe('');
    expect(model.bodies.get('a')!.generation).toBe(0);
  });

  it('replaces a finished reply whole, appends and clears', () => {
    const model = modelFromView(view);
    const body = model.bodies.get('a')!;
    const done = applyEvent(model, ev(4, 'update', { isStreaming: false, message: { ...view.messages[1], status: 'done', html: '<p>all</p>', tail: '' } }));
    expect(done.result).toBe('list');
    if (done.result !== 'list') return;
    expect(done.model.isStreaming).toBe(false);
    expect(done.model.messages[1].status).toBe('done');
    expect(body.pieces).toEqual(['<p>all</p>']);
    expect(body.tail).toBe('');
    expect(body.generation).toBe(1);

    const added = applyEvent(done.model, ev(5, 'append', { messages: [{ id: 'b', role: 'assistant', html: '', tail: '', timestamp: 1, status: 'streaming' }] }));
    if (added.result !== 'list') throw new Error(added.result);
    expect(added.model.messages.map((m) => m.id)).toEqual(['u', 'a', 'b']);
    expect(added.model.bodies.get('b')!.empty).toBe(true);

    const cleared = applyEvent(added.model, ev(6, 'clear', { isStreaming: false }));
    if (cleared.result !== 'list') throw new Error(cleared.result);
    expect(cleared.model.messages).toEqual([]);
  });
});

describe('prependOlder', () => {
  it('adds older messages at the top unless the list changed meanwhile', () => {
    const model = { ...modelFromView(view), olderCount: 5 };
    const older = { messages: [{ id: 'o', role: 'assistant' as const, html: '<p>o</p>', timestamp: 0, status: 'done' as const }], olderCount: 4 };
    const next = prependOlder(model, 'u', older)!;
    expect(next.messages.map((m) => m.id)).toEqual(['o', 'u', 'a']);
    expect(next.olderCount).toBe(4);
    expect(next.bodies.get('o')!.pieces).toEqual(['<p>o</p>']);
    expect(prependOlder(next, 'u', older)).toBeNull();
  });
});

describe('page rules', () => {
  it.each([
    [59_000, 'chat.justNow', undefined],
    [60_000, 'chat.minutesAgo', 1],
    [119_999, 'chat.minutesAgo', 1],
    [60_000 * 60 * 30, 'chat.minutesAgo', 1800],
  ])('%i ms ago -> %s %s', (ago, key, n) => {
    expect(relativeTime(1_000_000_000, 1_000_000_000 + ago)).toEqual(n === undefined ? { key } : { key, n });
  });

  it.each([
    [{ model: 'qwen-max', provider: 'qwen' }, { text: 'qwen-max' }],
    [{ model: '', provider: 'gateway' }, { key: 'gateway.modeGateway' }],
    [{}, null], // stored before replies named their model
  ])('names who answered %j', (fields, label) => {
    expect(answeredBy({ id: 'a', role: 'assistant', timestamp: 0, status: 'done', ...fields })).toEqual(label);
  });

  it('is away from the bottom beyond 100 px', () => {
    expect(awayFromBottom(1000, 400, 500)).toBe(false); // 100 px below
    expect(awayFromBottom(1000, 399, 500)).toBe(true);
  });

  it('sends on Enter, not with Shift, not while an input method composes', () => {
    expect(isSendKey({ key: 'Enter', shiftKey: false })).toBe(true);
    expect(isSendKey({ key: 'Enter', shiftKey: true })).toBe(false);
    expect(isSendKey({ key: 'Enter', shiftKey: false, isComposing: true })).toBe(false);
    expect(isSendKey({ key: 'Enter', shiftKey: false, keyCode: 229 })).toBe(false);
    expect(isSendKey({ key: 'a', shiftKey: false })).toBe(false);
  });
});

describe('codeGrowth', () => {
  const code = (text: string) => `<pre><code class="language-js">${text}</code></pre>`;
  it.each([
    ['new lines at the end of the code', code('a;\n'), code('a;\nb &lt; c;\n'), 'b &lt; c;\n'],
    ['the line still arriving grows', code('a;\nb'), code('a;\nbc'), 'c'],
    ['text before the block', `<p>x</p>${code('a')}`, `<p>x</p>${code('ab')}`, 'b'],
    ['nothing new', code('a'), code('a'), null],
    ['the code changed inside', code('ab'), code('ac;'), null],
    ['the block closed and another began', code('a'), `${code('a')}<p>b</p>`, null],
    ['markup in the added part', code('a'), code('a</code></pre><p>x</p><pre><code>'), null],
    ['no code block', '<p>a</p>', '<p>ab</p>', null],
    ['the first drawing', '', code('a'), null],
  ])('%s', (_, shown, next, added) => {
    expect(codeGrowth(shown, next)).toBe(added);
  });
});
