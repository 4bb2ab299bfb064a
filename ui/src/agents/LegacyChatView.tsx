import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { memo } from 'preact/compat';
import { invoke, listen, onResync } from '../bridge';
import { t } from '../i18n';
import { navigate } from '../app/navigation';
import {
  answeredBy,
  applyEvent,
  awayFromBottom,
  isSendKey,
  modelFromView,
  prependOlder,
  type BodyStore,
  type ChatEvent,
  type ChatMessageView,
  type ChatModel,
  type ChatViewState,
  type KnowledgeSource,
} from './chatModel';
import { MessageBody } from './MessageBody';
import { RelativeTime } from './RelativeTime';
import { KnowledgeSwitch } from './KnowledgeSwitch';
import { SourceList, SourcePanel } from './SourcePanel';
import './LegacyChatView.css';

// The classic single-assistant chat. The service keeps the conversation and
// renders replies; the page draws them, follows the service's events, and
// keeps only visual state (the text being typed, the scroll position, the
// open source).

// A long conversation opens with its newest messages; older ones are fetched
// as the user scrolls towards them.
const FIRST_SHOWN = 60;
const MORE_SHOWN = 100;

interface BubbleProps {
  message: ChatMessageView;
  body?: BodyStore;
  onGrow: () => void;
  onOpenSource: (s: KnowledgeSource) => void;
}

const Bubble = memo(function Bubble({ message, body, onGrow, onOpenSource }: BubbleProps) {
  const user = message.role === 'user';
  const by = user ? null : answeredBy(message);
  return (
    <div
      class={`chat-row ${user ? 'from-user' : 'from-other'}`}
      data-testid="chat-message"
      data-role={message.role}
      data-status={message.status}
    >
      <div
        class={`chat-bubble${message.status === 'error' ? ' is-error' : ''}${message.status === 'streaming' ? ' is-streaming' : ''}`}
      >
        {user ? <div class="chat-text">{message.content}</div> : body ? <MessageBody body={body} onGrow={onGrow} /> : null}
        {message.truncated ? (
          <div class="chat-notice" data-testid="chat-truncated">
            {t('chat.replyTooLong')}
          </div>
        ) : null}
        {message.sources && message.sources.length > 0 ? (
          <SourceList sources={message.sources} onOpen={onOpenSource} />
        ) : null}
        <div class="chat-footer">
          <RelativeTime timestamp={message.timestamp} />
          {by ? (
            <span class="chat-model-label" data-testid="chat-model-label">
              {'key' in by ? t(by.key) : by.text}
            </span>
          ) : null}
          {message.status === 'error' ? (
            <span class="chat-error-hint" data-testid="chat-error-hint">
              {t('chat.errorHint')}
            </span>
          ) : null}
          {message.status === 'streaming' ? <span class="chat-streaming-dot" data-testid="streaming-dot" /> : null}
        </div>
      </div>
    </div>
  );
});

export function LegacyChatView() {
  const modelRef = useRef<ChatModel | null>(null);
  const takeRef = useRef<(view: ChatViewState) => void>(() => {});
  const [, setTick] = useState(0);
  const redraw = () => setTick((n) => n + 1);
  const [draft, setDraft] = useState('');
  const [source, setSource] = useState<KnowledgeSource | null>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const awayRef = useRef(false);
  const lastIdRef = useRef<string | null | undefined>(undefined); // newest message drawn

  const fetchingOlder = useRef(false);
  const anchorRef = useRef<number | null>(null); // distance from the bottom to keep while drawing more

  useEffect(() => {
    let alive = true;
    let pending: ChatEvent[] = [];
    let loading = false;
    let again = false;
    // A view from the service replaces what is drawn unless it is older.
    const take = (view: ChatViewState) => {
      if (!alive) return;
      const current = modelRef.current;
      if (current && view.revision < current.revision) return;
      modelRef.current = modelFromView(view);
      const queued = pending;
      pending = [];
      for (const e of queued) apply(e);
      redraw();
    };
    takeRef.current = take;
    const load = () => {
      if (loading) {
        again = true;
        return;
      }
      loading = true;
      const done = () => {
        loading = false;
        if (again && alive) {
          again = false;
          load();
        }
      };
      invoke<ChatViewState>('agents.chatView', { limit: FIRST_SHOWN }).then((view) => {
        take(view);
        done();
      }, done);
    };
    const apply = (event: ChatEvent) => {
      const model = modelRef.current;
      if (!model) {
        pending.push(event);
        return;
      }
      const applied = applyEvent(model, event);
      if (applied.result === 'gap') {
        pending.push(event);
        load();
      } else if (applied.result === 'list') {
        modelRef.current = applied.model;
        redraw();
      } else if (applied.result === 'body') {
        modelRef.current = applied.model;
      }
    };
    const stop = listen('agents.chatEvent', (payload) => alive && apply(payload as ChatEvent));
    // Events lost in a break of the event stream (a reply that ended
    // meanwhile) are not announced again: the whole view is.
    const stopResync = onResync(() => alive && load());
    load();
    return () => {
      alive = false;
      stop();
      stopResync();
    };
  }, []);

  const model = modelRef.current;

  const scrollToBottom = useCallback(() => {
    const el = listRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, []);
  // A growing reply follows only while the user is near the bottom.
  const onGrow = useCallback(() => {
    if (!awayRef.current) scrollToBottom();
  }, []);
  useLayoutEffect(() => {
    const el = listRef.current;
    if (el && anchorRef.current !== null) {
      el.scrollTop = el.scrollHeight - anchorRef.current;
      anchorRef.current = null;
    }
    // A new message at the end (and the first drawing) always scrolls; older
    // ones added at the top keep the view where it is.
    const lastId = model ? (model.messages[model.messages.length - 1]?.id ?? null) : undefined;
    if (model && lastId !== lastIdRef.current) {
      lastIdRef.current = lastId;
      scrollToBottom();
      awayRef.current = false;
    }
  });

  if (!model) return <div class="legacy-chat" data-testid="legacy-chat-loading" />;

  const disabled = model.isStreaming || !model.hasKey;
  const send = () => {
    const text = draft.trim();
    if (!text || disabled) return;
    setDraft('');
    invoke('agents.chatSend', { text });
  };

  return (
    <div class="legacy-chat" data-testid="legacy-chat">
      <header class="legacy-chat-header">
        <button type="button" class="legacy-back" data-testid="legacy-back" onClick={() => navigate('/office')}>
          ← {t('legacyChat.backToOffice')}
        </button>
        <h1>{t('legacyChat.currentAgent')}</h1>
        <div class="legacy-chat-actions">
          <KnowledgeSwitch localModel={model.route?.local ?? false} />
          <button
            type="button"
            class="legacy-new-chat"
            data-testid="chat-new"
            title={t('chat.newChat')}
            onClick={() => {
              setSource(null);
              invoke('agents.chatClear');
            }}
          >
            {'✨ '}
            {t('chat.newChat')}
          </button>
        </div>
      </header>
      <div class="legacy-chat-main">
        <div
          class="legacy-chat-messages"
          data-testid="chat-messages"
          ref={listRef}
          onScroll={(e) => {
            const el = e.currentTarget as HTMLDivElement;
            awayRef.current = awayFromBottom(el.scrollHeight, el.scrollTop, el.clientHeight);
            const current = modelRef.current;
            if (el.scrollTop < 200 && current && current.olderCount > 0 && !fetchingOlder.current) {
              fetchingOlder.current = true;
              const beforeId = current.messages[0].id;
              invoke<{ messages: ChatMessageView[]; olderCount: number }>('agents.chatOlder', {
                beforeId,
                limit: MORE_SHOWN,
              }).then(
                (older) => {
                  fetchingOlder.current = false;
                  const latest = modelRef.current;
                  const next = latest && prependOlder(latest, beforeId, older);
                  if (!next || !listRef.current) return;
                  anchorRef.current = listRef.current.scrollHeight - listRef.current.scrollTop;
                  modelRef.current = next;
                  redraw();
                },
                () => (fetchingOlder.current = false),
              );
            }
          }}
        >
          {!model.hasKey && model.route && model.route.provider !== 'deepseek' ? (
            <div class="chat-empty" data-testid="chat-unconfigured">
              <div class="chat-empty-icon">🔑</div>
              <div data-testid="chat-unconfigured-text">
                {t('chat.providerNotConfigured', { provider: model.route.providerLabel })}
              </div>
              <button type="button" data-testid="chat-go-model-config" onClick={() => navigate('/model-config')}>
                {t('chat.openModelConfig')}
              </button>
            </div>
          ) : !model.hasKey ? (
            <div class="chat-empty" data-testid="chat-no-key">
              <div class="chat-empty-icon">🔑</div>
              <div>{t('chat.emptyState')}</div>
              <button type="button" data-testid="chat-go-settings" onClick={() => navigate('/settings')}>
                {t('nav.settings')}
              </button>
            </div>
          ) : model.messages.length === 0 ? (
            <div class="chat-empty" data-testid="chat-empty">
              <div class="chat-empty-icon">💬</div>
              <div>{t('chat.emptyState')}</div>
            </div>
          ) : (
            model.messages.map((m) => (
              <Bubble key={m.id} message={m} body={model.bodies.get(m.id)} onGrow={onGrow} onOpenSource={setSource} />
            ))
          )}
        </div>
        <SourcePanel source={source} onClose={() => setSource(null)} />
      </div>
      <footer class="legacy-chat-input">
        <textarea
          rows={1}
          data-testid="chat-input"
          placeholder={t('chat.placeholder')}
          value={draft}
          disabled={disabled}
          onInput={(e) => setDraft((e.currentTarget as HTMLTextAreaElement).value)}
          onKeyDown={(e) => {
            if (isSendKey(e)) {
              e.preventDefault();
              send();
            }
          }}
        />
        {model.isStreaming ? (
          <button
            type="button"
            class="chat-stop"
            data-testid="chat-stop"
            // Answered with the service's view: the page shows what the
            // service holds even when it had missed the end of the reply.
            onClick={() => invoke<ChatViewState>('agents.chatStop', { limit: FIRST_SHOWN }).then((v) => takeRef.current(v))}
          >
            {t('chat.stop')}
          </button>
        ) : null}
        <button
          type="button"
          class="chat-send"
          data-testid="chat-send"
          disabled={disabled || draft.trim() === ''}
          onClick={send}
        >
          {t('chat.sendMessage')}
        </button>
      </footer>
    </div>
  );
}
