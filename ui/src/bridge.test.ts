import { describe, expect, it, vi } from 'vitest';
import { BridgeClient, httpTransport, webkitTransport, type Transport } from './bridge';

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
