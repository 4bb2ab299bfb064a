import { describe, expect, it, vi } from 'vitest';
import {
  BridgeClient,
  EVENTS_RETRY_FIRST_MS,
  EVENTS_RETRY_MAX_MS,
  httpTransport,
  keepEventStream,
  webkitTransport,
  type Transport,
} from './bridge';

// A transport that records messages and lets the test answer them.
function fakeTransport(answer: (msg: any) => string | null | Promise<string | null>) {
  const sent: any[] = [];
  let receiveFn: ((text: string) => void) | null = null;
  const transport: Transport = {
    async post(text) {
      const msg = JSON.parse(text);
      sent.push(msg);
      return answer(msg);
    },
    subscribe(receive) {
      receiveFn = receive;
    },
  };
  return { transport, sent, push: (obj: unknown) => receiveFn?.(JSON.stringify(obj)) };
}

describe('BridgeClient', () => {
  it('sends id, command, arguments and key, and resolves with the value', async () => {
    const { transport, sent } = fakeTransport((m) => JSON.stringify({ id: m.id, ok: true, value: { got: m.args } }));
    const client = new BridgeClient(transport, () => 'KEY-20-CHARACTERS!!');
    await expect(client.invoke('app.bootstrap')).resolves.toEqual({ got: {} });
    await expect(client.invoke('i18n.setLocale', { locale: 'en' })).resolves.toEqual({ got: { locale: 'en' } });
    expect(sent).toEqual([
      { id: 1, cmd: 'app.bootstrap', args: {}, key: 'KEY-20-CHARACTERS!!' },
      { id: 2, cmd: 'i18n.setLocale', args: { locale: 'en' }, key: 'KEY-20-CHARACTERS!!' },
    ]);
  });

  it('rejects with the error object of an error reply, extra fields kept', async () => {
    const error = { name: 'SafetyDeniedError', message: '拒绝访问', code: 'PATH_OUTSIDE_PROJECT', resource: '/etc' };
    const { transport } = fakeTransport((m) => JSON.stringify({ id: m.id, ok: false, error }));
    const client = new BridgeClient(transport, () => 'k');
    await expect(client.invoke('x.y')).rejects.toEqual(error);
  });

  it('pairs late replies by id, in any order, and ignores unknown ids', async () => {
    const { transport, sent } = fakeTransport(() => null);
    const client = new BridgeClient(transport, () => 'k');
    const a = client.invoke('a');
    const b = client.invoke('b');
    await Promise.resolve();
    await Promise.resolve();
    expect(sent.map((m) => m.id)).toEqual([1, 2]);
    client.receive(JSON.stringify({ id: 99, ok: true, value: 'stray' }));
    client.receive(JSON.stringify({ id: 2, ok: true, value: 'B' }));
    client.receive({ id: 1, ok: false, error: { name: 'Error', message: 'Command a not allowed by ACL', code: 'NOT_ALLOWED' } });
    await expect(b).resolves.toBe('B');
    await expect(a).rejects.toMatchObject({ message: 'Command a not allowed by ACL', code: 'NOT_ALLOWED' });
    // A second reply for a settled id changes nothing and does not throw.
    client.receive(JSON.stringify({ id: 2, ok: true, value: 'again' }));
  });

  it.each([
    ['a body that is not JSON', () => 'Internal Server Error'],
    ['a reply for another id', () => JSON.stringify({ id: 77, ok: true, value: 1 })],
    ['a failing transport', () => Promise.reject(new Error('HTTP 502'))],
  ])('rejects with a transport error on %s', async (_label, answer) => {
    const { transport } = fakeTransport(answer as () => string);
    const client = new BridgeClient(transport, () => 'k');
    await expect(client.invoke('a')).rejects.toMatchObject({ name: 'BridgeError', code: 'BRIDGE_TRANSPORT' });
  });

  it('fills name, message and code when an error reply lacks them', async () => {
    const { transport } = fakeTransport((m) => JSON.stringify({ id: m.id, ok: false, error: 'boom' }));
    const client = new BridgeClient(transport, () => 'k');
    await expect(client.invoke('a')).rejects.toEqual({ name: 'Error', message: 'boom', code: 'UNKNOWN' });
  });

  it('delivers events to their listeners until they unsubscribe', () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { transport, push } = fakeTransport(() => null);
    const client = new BridgeClient(transport, () => 'k');
    const seen: unknown[] = [];
    const stop = client.listen('safety.changed', (p) => seen.push(p));
    client.listen('other.event', () => seen.push('wrong'));
    client.listen('safety.changed', () => {
      throw new Error('a failing listener does not stop the others');
    });
    push({ event: 'safety.changed', payload: { level: 'strict' } });
    push('not json at all');
    stop();
    push({ event: 'safety.changed', payload: { level: 'basic' } });
    expect(seen).toEqual([{ level: 'strict' }]);
    expect(logged).toHaveBeenCalledTimes(2);
    logged.mockRestore();
  });

  it('over HTTP, names the page and numbers its calls so the server keeps their order', async () => {
    const seen: Record<string, string>[] = [];
    const fakeFetch = (async (_url: string, init: RequestInit) => {
      seen.push(init.headers as Record<string, string>);
      const { id } = JSON.parse(init.body as string);
      return new Response(JSON.stringify({ id, ok: true, value: null }), { status: 200 });
    }) as unknown as typeof fetch;
    const client = new BridgeClient(httpTransport(fakeFetch), () => 'k');
    await Promise.all([client.invoke('a'), client.invoke('b')]);
    expect(seen.map((h) => h['X-Orlinde-Seq'])).toEqual(['1', '2']);
    expect(seen[0]['X-Orlinde-Page']).toMatch(/.{8,}/);
    expect(seen[1]['X-Orlinde-Page']).toBe(seen[0]['X-Orlinde-Page']);
    const other = new BridgeClient(httpTransport(fakeFetch), () => 'k');
    await other.invoke('c');
    expect(seen[2]['X-Orlinde-Page']).not.toBe(seen[0]['X-Orlinde-Page']);
  });

  it('in the window, names its page load and ignores a reply meant for the page before a reload', async () => {
    const posted: unknown[] = [];
    const handler = { postMessage: (m: string | [string, string]) => void posted.push(m) };
    // The page before the reload: its call 1 is still running in the host.
    const before = new BridgeClient(webkitTransport(handler, 'load-1'), () => 'k', 'load-1');
    void before.invoke('slow.call');
    const after = new BridgeClient(webkitTransport(handler, 'load-2'), () => 'k', 'load-2');
    const fresh = after.invoke('fresh.call');
    await Promise.resolve();
    await Promise.resolve();
    expect(posted).toEqual([
      ['load-1', JSON.stringify({ id: 1, cmd: 'slow.call', args: {}, key: 'k' })],
      ['load-2', JSON.stringify({ id: 1, cmd: 'fresh.call', args: {}, key: 'k' })],
    ]);
    // The late reply of the old page's call 1 reaches the new page: it settles nothing.
    after.receive(JSON.stringify({ id: 1, ok: true, value: 'stale' }), 'load-1');
    after.receive(JSON.stringify({ id: 1, ok: true, value: 'mine' }), 'load-2');
    await expect(fresh).resolves.toBe('mine');
  });
});

// An event source the test opens, breaks and feeds by hand.
class FakeSource {
  onopen: (() => void) | null = null;
  onmessage: ((e: MessageEvent<string>) => void) | null = null;
  onerror: (() => void) | null = null;
  closed = false;
  close() {
    this.closed = true;
  }
}

describe('keepEventStream', () => {
  it('opens the stream again after a break, sooner at first, and says events may be lost', () => {
    const sources: FakeSource[] = [];
    const waits: number[] = [];
    const scheduled: Array<() => void> = [];
    const got: string[] = [];
    let resyncs = 0;
    keepEventStream(
      (t) => got.push(t),
      () => resyncs++,
      () => {
        const s = new FakeSource();
        sources.push(s);
        return s as unknown as EventSource;
      },
      (fn, ms) => {
        waits.push(ms);
        scheduled.push(fn);
      },
    );
    sources[0].onopen!();
    sources[0].onmessage!({ data: 'a' } as MessageEvent<string>);
    expect(resyncs).toBe(0); // the first opening misses nothing
    // Dropped (the browser would retry by itself, or never after a refusal).
    sources[0].onerror!();
    sources[0].onerror!();
    expect(sources[0].closed).toBe(true);
    expect(waits).toEqual([EVENTS_RETRY_FIRST_MS]);
    // Refused a few times: the waits grow to their limit.
    for (let i = 1; i <= 6; i++) {
      scheduled.shift()!();
      sources[i].onerror!();
    }
    expect(waits.at(-1)).toBe(EVENTS_RETRY_MAX_MS);
    expect(waits[1]).toBe(2 * EVENTS_RETRY_FIRST_MS);
    scheduled.shift()!();
    sources[7].onopen!();
    sources[7].onmessage!({ data: 'b' } as MessageEvent<string>);
    expect(resyncs).toBe(1);
    expect(got).toEqual(['a', 'b']);
    // Open again: the next break starts from the short wait.
    sources[7].onerror!();
    expect(waits.at(-1)).toBe(EVENTS_RETRY_FIRST_MS);
  });

  it('a stream that could not open at first counts as broken once it opens', () => {
    const sources: FakeSource[] = [];
    const scheduled: Array<() => void> = [];
    let resyncs = 0;
    keepEventStream(
      () => {},
      () => resyncs++,
      () => {
        const s = new FakeSource();
        sources.push(s);
        return s as unknown as EventSource;
      },
      (fn) => void scheduled.push(fn),
    );
    sources[0].onerror!();
    scheduled.shift()!();
    sources[1].onopen!();
    expect(resyncs).toBe(1);
  });

  it('reaches the resync listeners of a client until they leave', () => {
    let reconnected = () => {};
    const transport: Transport = {
      post: async () => null,
      subscribe: (_receive, again) => {
        reconnected = again ?? (() => {});
      },
    };
    const client = new BridgeClient(transport, () => 'k');
    let n = 0;
    const stop = client.onResync(() => n++);
    reconnected();
    stop();
    reconnected();
    expect(n).toBe(1);
  });
});

