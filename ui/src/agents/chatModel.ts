// The classic chat page's state, kept in step with the service: a view
// loaded once, then the service's events applied in revision order. An event
// that skips a revision (one was missed, or it overtook the view) asks for a
// fresh view instead. Message bodies of assistant replies live outside the
// list (`BodyStore`): a streamed piece changes one body, never the list.

export interface KnowledgeSource {
  filePath: string;
  title: string;
}

export interface ChatMessageView {
  id: string;
  role: 'user' | 'assistant' | 'system';
  content?: string; // user messages
  html?: string; // everything else, rendered and sanitised by the service
  tail?: string; // while streaming: the open part after `html`
  timestamp: number;
  status: 'done' | 'streaming' | 'error';
  sources?: KnowledgeSource[];
  // The model that answered a reply, and its provider ("gateway" when the
  // gateway did); absent in replies stored before they said so.
  model?: string;
  provider?: string;
  truncated?: boolean; // cut at the service's size limit
}

// Where a message would go now (the model picked in the top bar).
export interface ChatRouteView {
  provider: string;
  providerLabel: string;
  model: string;
  ready: boolean;
  local: boolean;
}

export interface KnowledgeSwitchView {
  enabled: boolean;
  chosen: boolean;
  available: boolean;
  reasonKey: string;
}

export interface ChatViewState {
  revision: number;
  hasKey: boolean;
  route?: ChatRouteView;
  isStreaming: boolean;
  olderCount?: number; // messages before the first one in `messages`
  knowledge?: KnowledgeSwitchView;
  messages: ChatMessageView[];
}

export interface ChatEvent {
  kind: 'append' | 'delta' | 'update' | 'clear' | 'state';
  revision: number;
  isStreaming: boolean;
  messages?: ChatMessageView[];
  message?: ChatMessageView;
  id?: string;
  settled?: string[];
  // The open tail's change: keep its first `tailKeep` UTF-16 units, then
  // append `tailAdd` (a growing code block sends only its new text).
  tailKeep?: number;
  tailAdd?: string;
}

// The rendered body of one message: settled HTML pieces, appended once each,
// and the open tail, replaced as it grows.
export class BodyStore {
  pieces: string[];
  tail: string;
  private listener: (() => void) | null = null;
  // Grows when the pieces are replaced rather than extended.
  generation = 0;

  constructor(html: string, tail: string) {
    this.pieces = html ? [html] : [];
    this.tail = tail;
  }

  append(settled: string[], tailKeep: number, tailAdd: string): void {
    for (const s of settled) if (s) this.pieces.push(s);
    this.tail = this.tail.slice(0, tailKeep) + tailAdd;
    this.listener?.();
  }

  replace(html: string): void {
    this.pieces = html ? [html] : [];
    this.tail = '';
    this.generation++;
    this.listener?.();
  }

  // The open tail becomes settled as it is (the reply ended there).
  settle(): void {
    if (this.tail) this.pieces.push(this.tail);
    this.tail = '';
    this.listener?.();
  }

  get empty(): boolean {
    return this.pieces.length === 0 && !this.tail;
  }

  subscribe(fn: () => void): () => void {
    this.listener = fn;
    return () => {
      if (this.listener === fn) this.listener = null;
    };
  }
}

export interface ChatModel {
  revision: number;
  hasKey: boolean;
  route?: ChatRouteView;
  isStreaming: boolean;
  olderCount: number;
  messages: ChatMessageView[];
  bodies: Map<string, BodyStore>;
}

export function modelFromView(view: ChatViewState): ChatModel {
  const bodies = new Map<string, BodyStore>();
  for (const m of view.messages) {
    if (m.role !== 'user') bodies.set(m.id, new BodyStore(m.html ?? '', m.tail ?? ''));
  }
  return {
    revision: view.revision,
    hasKey: view.hasKey,
    route: view.route,
    isStreaming: view.isStreaming,
    olderCount: view.olderCount ?? 0,
    messages: view.messages,
    bodies,
  };
}

// Older messages fetched for the top of the list; null when the list has
// changed since they were asked for (cleared, or already extended).
export function prependOlder(
  model: ChatModel,
  beforeId: string,
  older: { messages: ChatMessageView[]; olderCount: number },
): ChatModel | null {
  if (model.messages[0]?.id !== beforeId) return null;
  for (const m of older.messages) {
    if (m.role !== 'user') model.bodies.set(m.id, new BodyStore(m.html ?? '', m.tail ?? ''));
  }
  return { ...model, olderCount: older.olderCount, messages: [...older.messages, ...model.messages] };
}

export type Applied =
  | { result: 'stale' } // already reflected
  | { result: 'gap' } // a revision was missed: load the view again
  | { result: 'body'; model: ChatModel; id: string } // only a body changed
  | { result: 'list'; model: ChatModel }; // the list changed

export function applyEvent(model: ChatModel, event: ChatEvent): Applied {
  if (event.revision <= model.revision) return { result: 'stale' };
  if (event.revision !== model.revision + 1) return { result: 'gap' };
  const base = { ...model, revision: event.revision, isStreaming: event.isStreaming };
  switch (event.kind) {
    case 'append': {
      const added = event.messages ?? [];
      for (const m of added) {
        if (m.role !== 'user') base.bodies.set(m.id, new BodyStore(m.html ?? '', m.tail ?? ''));
      }
      return { result: 'list', model: { ...base, messages: [...model.messages, ...added] } };
    }
    case 'delta': {
      const body = event.id ? model.bodies.get(event.id) : undefined;
      if (!body) return { result: 'gap' };
      body.append(event.settled ?? [], event.tailKeep ?? 0, event.tailAdd ?? '');
      // The list object stays the same: nothing but this body redraws.
      model.revision = base.revision;
      model.isStreaming = base.isStreaming;
      return { result: 'body', model, id: event.id! };
    }
    case 'update': {
      const m = event.message;
      if (!m) return { result: 'gap' };
      // Without `html` the body drawn while streaming is already the whole reply.
      if (m.html !== undefined) base.bodies.get(m.id)?.replace(m.html);
      else base.bodies.get(m.id)?.settle();
      return { result: 'list', model: { ...base, messages: model.messages.map((x) => (x.id === m.id ? m : x)) } };
    }
    case 'clear':
      return { result: 'list', model: { ...base, olderCount: 0, messages: [], bodies: new Map() } };
    case 'state':
    default:
      return { result: 'list', model: base };
  }
}

// The label naming who answered a reply: the model, or the gateway's name
// (the gateway picks its own model); null when the reply does not say.
export function answeredBy(m: ChatMessageView): { key: string } | { text: string } | null {
  if (m.provider === 'gateway') return { key: 'gateway.modeGateway' };
  return m.model ? { text: m.model } : null;
}

const CODE_END = '</code></pre>';

// When the open tail is a code block that only grew at the end of its code
// (a long fence streaming in), the escaped text it grew by; it can be added
// to the drawn block without parsing the block again. Null for any other
// change. The text holds no markup: nothing but characters and entities.
export function codeGrowth(shown: string, next: string): string | null {
  if (next.length <= shown.length || !shown.endsWith(CODE_END) || !next.endsWith(CODE_END)) return null;
  const open = shown.length - CODE_END.length;
  if (!next.startsWith(shown.slice(0, open))) return null;
  const added = next.slice(open, next.length - CODE_END.length);
  return added.includes('<') ? null : added;
}

// Relative time of a message, worked out when it is drawn.
export function relativeTime(timestamp: number, now: number): { key: string; n?: number } {
  const minutes = Math.floor((now - timestamp) / 60000);
  if (minutes < 1) return { key: 'chat.justNow' };
  return { key: 'chat.minutesAgo', n: minutes };
}

// Away from the bottom: more than 100 px of content below the visible part.
export function awayFromBottom(scrollHeight: number, scrollTop: number, clientHeight: number): boolean {
  return scrollHeight - scrollTop - clientHeight > 100;
}

// Enter without Shift sends, unless an input method is composing (its Enter
// confirms the composition).
export function isSendKey(e: { key: string; shiftKey: boolean; isComposing?: boolean; keyCode?: number }): boolean {
  if (e.key !== 'Enter' || e.shiftKey) return false;
  return !(e.isComposing || e.keyCode === 229);
}
