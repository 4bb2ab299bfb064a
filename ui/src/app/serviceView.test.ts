import { describe, expect, it } from 'vitest';
import { ServiceViewWatch, type ViewSource } from './serviceView';
import type { EventHandler } from '../bridge';

interface View {
  revision: number;
  label: string;
}

// A source whose load reply is held until the test releases it, so replies
// and events can be delivered in any order.
function fakeSource() {
  const handlers = new Map<string, EventHandler>();
  let resolveLoad: (v: unknown) => void = () => {};
  let rejectLoad: (e: unknown) => void = () => {};
  const calls: string[] = [];
  const resyncs = new Set<() => void>();
  const source: ViewSource = {
    onResync(fn) {
      resyncs.add(fn);
      return () => resyncs.delete(fn);
    },
    invoke<T>(cmd: string): Promise<T> {
      calls.push(cmd);
      return new Promise<T>((res, rej) => {
        resolveLoad = res as (v: unknown) => void;
        rejectLoad = rej;
      });
    },
    listen(event, fn) {
      calls.push(`listen:${event}`);
      handlers.set(event, fn);
      return () => handlers.delete(event);
    },
  };
  return {
    source,
    calls,
    emit: (event: string, payload: unknown) => handlers.get(event)?.(payload),
    reply: async (v: unknown) => {
      resolveLoad(v);
      await Promise.resolve();
    },
    fail: async (e: unknown) => {
      rejectLoad(e);
      await Promise.resolve();
      await Promise.resolve();
    },
    listening: (event: string) => handlers.has(event),
    resync: () => [...resyncs].forEach((fn) => fn()),
  };
}

function watch(src: ReturnType<typeof fakeSource>, reload?: string | null) {
  const seen: string[] = [];
  const errors: string[] = [];
  const w = new ServiceViewWatch<View>(
    'svc.load',
    'svc.changed',
    (v) => seen.push(`${v.revision}:${v.label}`),
    (e) => errors.push(e.code),
    src.source,
    {},
    reload,
  );
  return { w, seen, errors };
}

describe('ServiceViewWatch', () => {
  it('listens before it loads, and a load reply older than an event is dropped', async () => {
    const src = fakeSource();
    const { seen } = watch(src);
    expect(src.calls).toEqual(['listen:svc.changed', 'svc.load']);
    src.emit('svc.changed', { revision: 5, label: 'event' });
    await src.reply({ revision: 4, label: 'stale load' });
    expect(seen).toEqual(['5:event']);
  });

  it('keeps the newest of events, own replies and the load in any order; equal revisions redraw', async () => {
    const src = fakeSource();
    const { w, seen } = watch(src);
    await src.reply({ revision: 2, label: 'load' });
    w.accept({ revision: 4, label: 'own reply' });
    src.emit('svc.changed', { revision: 3, label: 'late event' });
    src.emit('svc.changed', { revision: 4, label: 'same again' });
    src.emit('svc.changed', { revision: 6, label: 'next' });
    expect(seen).toEqual(['2:load', '4:own reply', '4:same again', '6:next']);
  });

  it('ignores everything after stop and non-object payloads', async () => {
    const src = fakeSource();
    const { w, seen } = watch(src);
    src.emit('svc.changed', null);
    src.emit('svc.changed', 'text');
    w.stop();
    expect(src.listening('svc.changed')).toBe(false);
    await src.reply({ revision: 1, label: 'too late' });
    w.accept({ revision: 9, label: 'too late' });
    expect(seen).toEqual([]);
  });

  it('reports a failed load, but not after stop', async () => {
    const src = fakeSource();
    const { errors } = watch(src);
    await src.fail({ name: 'Error', message: 'x', code: 'BOOM' });
    expect(errors).toEqual(['BOOM']);

    const src2 = fakeSource();
    const second = watch(src2);
    second.w.stop();
    await src2.fail({ name: 'Error', message: 'x', code: 'BOOM' });
    expect(second.errors).toEqual([]);
  });

  it('loads the view again when events may have been missed, with the reload command', async () => {
    const src = fakeSource();
    const { w, seen } = watch(src, 'svc.view');
    await src.reply({ revision: 2, label: 'load' });
    // The stream broke; the change to revision 3 was never heard.
    src.resync();
    expect(src.calls).toEqual(['listen:svc.changed', 'svc.load', 'svc.view']);
    await src.reply({ revision: 3, label: 'reloaded' });
    expect(seen).toEqual(['2:load', '3:reloaded']);
    w.stop();
    src.resync();
    expect(src.calls.length).toBe(3);

    const editor = fakeSource();
    watch(editor, null);
    editor.resync();
    expect(editor.calls).toEqual(['listen:svc.changed', 'svc.load']);
  });

  it('takes the view of a host that restarted, whose revisions start again', async () => {
    const src = fakeSource();
    const { seen } = watch(src);
    await src.reply({ revision: 7, label: 'old run' });
    src.resync();
    await src.reply({ revision: 1, label: 'new run' });
    src.emit('svc.changed', { revision: 2, label: 'changed' });
    src.emit('svc.changed', { revision: 1, label: 'late' });
    expect(seen).toEqual(['7:old run', '1:new run', '2:changed']);
  });
});
