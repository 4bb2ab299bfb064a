// Client side of the JSON bridge to the C++ services. A call is sent as
// `{id, cmd, args, key}` and settles with exactly one reply `{id, ok, value}`
// or `{id, ok:false, error}`; services announce changes as `{event, payload}`.
// Two transports: the desktop window's script message handler (replies and
// events come back through `window.__orlindeReceive`), and, in a browser
// talking to the server host, `POST /ipc` plus an event stream on `/events`.

export interface BridgeError {
  name: string;
  message: string;
  code: string;
  [field: string]: unknown;
}

export type EventHandler = (payload: unknown) => void;

// What a transport does with one outgoing message. It may answer with the
// reply text directly (HTTP), or resolve with null and deliver the reply
// later through `BridgeClient.receive` (desktop message handler).
export interface Transport {
  // `id` is the message's id: ids grow with every call of a page, so a
  // transport whose requests may overtake each other can restore the order.
  post(messageText: string, id: number): Promise<string | null>;
  // Starts delivering events to `receive`; called once, on the first listen.
  // `reconnected` is called when the event stream is back after a break, in
  // which events may have been lost.
  subscribe?(receive: (text: string) => void, reconnected?: () => void): void;
}

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: BridgeError) => void;
}

function transportError(message: string, fields: Record<string, unknown> = {}): BridgeError {
  return { name: 'BridgeError', message, code: 'BRIDGE_TRANSPORT', ...fields };
}

function asError(raw: unknown): BridgeError {
  if (raw && typeof raw === 'object') {
    const e = raw as Record<string, unknown>;
    return {
      ...e,
      name: typeof e.name === 'string' ? e.name : 'Error',
      message: typeof e.message === 'string' ? e.message : String(e.message ?? ''),
      code: typeof e.code === 'string' ? e.code : 'UNKNOWN',
    };
  }
  return { name: 'Error', message: String(raw ?? ''), code: 'UNKNOWN' };
}

function parse(text: unknown): Record<string, unknown> | null {
  if (text && typeof text === 'object') return text as Record<string, unknown>;
  if (typeof text !== 'string') return null;
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

export class BridgeClient {
  private nextId = 1;
  private pending = new Map<number, Pending>();
  private handlers = new Map<string, Set<EventHandler>>();
  private resyncers = new Set<() => void>();
  private subscribed = false;

  // `page` names this page load: a reply that names another load (one from
  // before a reload) is not this page's to settle.
  constructor(
    private transport: Transport,
    private key: () => string,
    private page: string | null = null,
  ) {}

  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const id = this.nextId++;
    const text = JSON.stringify({ id, cmd, args, key: this.key() });
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      Promise.resolve()
        .then(() => this.transport.post(text, id))
        .then(
        (answer) => {
          if (answer === null) return;
          const reply = parse(answer);
          // A reply without an id still answers this request: the HTTP
          // transport pairs request and response by itself.
          if (reply && (reply.id === id || reply.id === undefined || reply.id === null)) {
            this.settle(id, reply);
          } else {
            this.fail(id, transportError('Malformed bridge reply'));
          }
        },
        (err: unknown) => this.fail(id, transportError(err instanceof Error ? err.message : String(err))),
      );
    });
  }

  listen(event: string, fn: EventHandler): () => void {
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    set.add(fn);
    this.subscribe();
    return () => {
      set!.delete(fn);
    };
  }

  // `fn` runs whenever events may have been missed (the event stream broke
  // and is back): a page then loads its view from the service again.
  onResync(fn: () => void): () => void {
    this.resyncers.add(fn);
    this.subscribe();
    return () => {
      this.resyncers.delete(fn);
    };
  }

  resync(): void {
    for (const fn of [...this.resyncers]) {
      try {
        fn();
      } catch (err) {
        console.error('[bridge] resync handler failed', err);
      }
    }
  }

  private subscribe(): void {
    if (this.subscribed || !this.transport.subscribe) return;
    this.subscribed = true;
    this.transport.subscribe(
      (text) => this.receive(text),
      () => this.resync(),
    );
  }

  // Entry point for everything the host pushes: late replies (with the page
  // load they answer, where the host names it) and events.
  receive(text: unknown, page: unknown = null): void {
    const msg = parse(text);
    if (!msg) return;
    if (typeof msg.event === 'string') {
      for (const fn of [...(this.handlers.get(msg.event) ?? [])]) {
        try {
          fn(msg.payload);
        } catch (err) {
          console.error(`[bridge] handler of ${msg.event} failed`, err);
        }
      }
      return;
    }
    if (page !== null && page !== undefined && page !== this.page) return;
    if (typeof msg.id === 'number') this.settle(msg.id, msg);
  }

  private settle(id: number, reply: Record<string, unknown>): void {
    const p = this.pending.get(id);
    if (!p) return;
    this.pending.delete(id);
    if (reply.ok === true) p.resolve(reply.value);
    else p.reject(asError(reply.error));
  }

  private fail(id: number, error: BridgeError): void {
    const p = this.pending.get(id);
    if (!p) return;
    this.pending.delete(id);
    p.reject(error);
  }
}

interface WebkitHandler {
  postMessage(message: string | [string, string]): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { orlinde?: WebkitHandler } };
    __orlindeReceive?: (text: unknown, page?: unknown) => void;
  }
}

export function isDesktop(): boolean {
  return typeof window !== 'undefined' && !!window.webkit?.messageHandlers?.orlinde;
}

// Each message goes with its page load's id; the window sends the reply back
// with it, so a reply meant for the page before a reload settles nothing here.
export function webkitTransport(handler: WebkitHandler, page: string): Transport {
  return {
    post(text) {
      handler.postMessage([page, text]);
      return Promise.resolve(null);
    },
    // Events come through the same receive function as replies.
  };
}

// Names this page load to the host. The server runs each page's calls in the
// order they were made (separate requests may arrive in any order: a field's
// update after the click that should see it); the window drops replies for a
// page load that has gone.
export function pageId(): string {
  const c = typeof crypto !== 'undefined' ? crypto : undefined;
  if (c?.randomUUID) return c.randomUUID();
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

// A broken event stream is opened again by the page itself, soon and then
// less often: the browser's own retry waits seconds, and gives up for good
// when the host refuses the stream once (a busy host answers 503).
export const EVENTS_RETRY_FIRST_MS = 250;
export const EVENTS_RETRY_MAX_MS = 5000;

// Opens `/events` and keeps it open. `reconnected` runs on every opening
// after the first: whatever the host announced in between is lost.
export function keepEventStream(
  receive: (text: string) => void,
  reconnected: () => void,
  open: () => EventSource = () => new EventSource('/events'),
  later: (fn: () => void, ms: number) => void = (fn, ms) => void setTimeout(fn, ms),
): void {
  let delay = EVENTS_RETRY_FIRST_MS;
  let everOpen = false;
  let broken = false;
  const connect = () => {
    const source = open();
    let closed = false;
    source.onopen = () => {
      delay = EVENTS_RETRY_FIRST_MS;
      if (everOpen || broken) reconnected();
      everOpen = true;
    };
    source.onmessage = (e: MessageEvent<string>) => receive(e.data);
    source.onerror = () => {
      if (closed) return;
      closed = true;
      broken = true;
      source.close();
      later(connect, delay);
      delay = Math.min(delay * 2, EVENTS_RETRY_MAX_MS);
    };
  };
  connect();
}

export function httpTransport(doFetch: typeof fetch = (...a) => fetch(...a), page: string = pageId()): Transport {
  return {
    async post(text, id) {
      const res = await doFetch('/ipc', {
        method: 'POST',
        body: text,
        headers: { 'Content-Type': 'application/json', 'X-Orlinde-Page': page, 'X-Orlinde-Seq': String(id) },
      });
      const body = await res.text();
      if (!res.ok && parse(body) === null) {
        throw new Error(`HTTP ${res.status}`);
      }
      return body;
    },
    subscribe(receive, reconnected = () => {}) {
      keepEventStream(receive, reconnected);
    },
  };
}

function readInvokeKey(): string {
  if (typeof document === 'undefined') return '';
  const meta = document.querySelector('meta[name="orlinde-invoke-key"]');
  return meta?.getAttribute('content') ?? '';
}

let client: BridgeClient | null = null;

function getClient(): BridgeClient {
  if (client) return client;
  const handler = typeof window !== 'undefined' ? window.webkit?.messageHandlers?.orlinde : undefined;
  let key: string | null = null;
  const readKey = () => (key ??= readInvokeKey());
  const page = pageId();
  const c = new BridgeClient(handler ? webkitTransport(handler, page) : httpTransport(undefined, page), readKey, page);
  if (handler) window.__orlindeReceive = (text, replyPage) => c.receive(text, replyPage);
  client = c;
  return c;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return getClient().invoke<T>(cmd, args);
}

export function listen(event: string, fn: EventHandler): () => void {
  return getClient().listen(event, fn);
}

export function onResync(fn: () => void): () => void {
  return getClient().onResync(fn);
}
