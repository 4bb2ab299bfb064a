import { memo } from 'preact/compat';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen, onResync, type BridgeError } from '../bridge';
import { t } from '../i18n';
import { navigate } from '../app/navigation';
import { GroupMessageRow, setMentionColors } from './GroupMessageRow';
import { TypingIndicator } from './TypingIndicator';
import { MentionComposer } from './MentionComposer';
import { KnowledgeSwitch } from './KnowledgeSwitch';
import { SourcePanel } from './SourcePanel';
import type { AppendedEvent, GroupChatOpen, GroupMessageView, MessageSource } from './groupChatTypes';
import './groupChat.css';

// The group chat page at "/chat". The service keeps the conversation and
// this page's member filter; the page draws the newest shown messages,
// fetches earlier ones when scrolled to the top, and follows the service's
// append events one message at a time. Rows are kept in blocks that never
// change once full, so a new message redraws one block, not the whole list.

const BLOCK = 50;
type Blocks = GroupMessageView[][];

function toBlocks(messages: GroupMessageView[]): Blocks {
  const blocks: Blocks = [];
  for (let i = 0; i < messages.length; i += BLOCK) blocks.push(messages.slice(i, i + BLOCK));
  return blocks;
}

function withAppended(blocks: Blocks, m: GroupMessageView): Blocks {
  const last = blocks[blocks.length - 1];
  if (!last || last.length >= BLOCK) return [...blocks, [m]];
  return [...blocks.slice(0, -1), [...last, m]];
}

interface PageState {
  open: GroupChatOpen;
  blocks: Blocks;
  count: number;
  hasEarlier: boolean;
  revision: number;
}

function fromOpen(open: GroupChatOpen): PageState {
  return {
    open,
    blocks: toBlocks(open.messages),
    count: open.messages.length,
    hasEarlier: open.hasEarlier,
    revision: open.revision,
  };
}

const Block = memo(function Block({
  messages,
  now,
  onSource,
}: {
  messages: GroupMessageView[];
  now: number;
  onSource: (s: MessageSource) => void;
}) {
  return (
    <>
      {messages.map((m) => (
        <GroupMessageRow key={m.id} message={m} now={now} onSource={onSource} />
      ))}
    </>
  );
});

export function ChatView() {
  const [page, setPage] = useState<PageState | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const [source, setSource] = useState<MessageSource | null>(null);
  const [sendError, setSendError] = useState<string | null>(null);
  const pageRef = useRef<PageState | null>(null);
  pageRef.current = page;
  const list = useRef<HTMLDivElement>(null);
  const loadingEarlier = useRef(false);
  // Set while earlier messages are put in front: keep the reader's place.
  const keepPlace = useRef<number | null>(null);

  useEffect(() => {
    let alive = true;
    let viewId: number | null = null;
    const early: Array<() => void> = [];

    // A view replaces what is drawn unless the page has already drawn a
    // newer change.
    const replace = (open: GroupChatOpen) => {
      if (alive) setPage((p) => (p && open.revision < p.revision ? p : fromOpen(open)));
    };
    // The whole view again: after a missed revision (an event lost in a
    // break of the event stream) or when a filter's contents change. One
    // request at a time; another is made if more was asked for meanwhile.
    let refreshing = false;
    let refreshAgain = false;
    const refresh = () => {
      if (viewId === null || !alive) return;
      if (refreshing) {
        refreshAgain = true;
        return;
      }
      refreshing = true;
      const done = () => {
        refreshing = false;
        if (refreshAgain) {
          refreshAgain = false;
          refresh();
        }
      };
      invoke<GroupChatOpen>('groupChat.refresh', { view: viewId }).then((open) => {
        replace(open);
        done();
      }, done);
    };
    const onAppended = (payload: unknown) => {
      const ev = payload as AppendedEvent;
      const apply = () =>
        setPage((p) => {
          if (!p || ev.revision <= p.revision) return p;
          if (ev.revision !== p.revision + 1) {
            refresh();
            return p;
          }
          const filters = p.open.filters;
          if (ev.revealed && filters.some((f) => f.agentId === ev.revealed && !f.visible)) {
            // Every earlier message of that member shows again: ask afresh.
            refresh();
            return { ...p, revision: ev.revision };
          }
          if (filters.some((f) => f.agentId === ev.message.agentId && !f.visible)) return { ...p, revision: ev.revision };
          return { ...p, blocks: withAppended(p.blocks, ev.message), count: p.count + 1, revision: ev.revision };
        });
      if (viewId === null) early.push(apply);
      else apply();
    };
    const onCleared = (payload: unknown) => {
      const revision = (payload as { revision: number }).revision;
      const apply = () =>
        setPage((p) => {
          if (!p || revision <= p.revision) return p;
          if (revision !== p.revision + 1) {
            refresh();
            return p;
          }
          return { ...p, blocks: [], count: 0, hasEarlier: false, revision };
        });
      if (viewId === null) early.push(apply);
      else apply();
    };
    const stopAppended = listen('groupChat.appended', onAppended);
    const stopCleared = listen('groupChat.cleared', onCleared);
    const stopResync = onResync(refresh);
    invoke<GroupChatOpen>('groupChat.open').then((open) => {
      if (!alive) {
        invoke('groupChat.close', { view: open.view }).catch(() => {});
        return;
      }
      viewId = open.view;
      replace(open);
      for (const apply of early.splice(0)) apply();
    });
    const tick = setInterval(() => setNow(Date.now()), 60_000);
    return () => {
      alive = false;
      stopAppended();
      stopCleared();
      stopResync();
      clearInterval(tick);
      if (viewId !== null) invoke('groupChat.close', { view: viewId }).catch(() => {});
    };
  }, []);

  // To the bottom when first shown and whenever the number of shown
  // messages changes, except when earlier messages were put in front.
  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    if (keepPlace.current !== null) {
      el.scrollTop += el.scrollHeight - keepPlace.current;
      keepPlace.current = null;
      return;
    }
    el.scrollTop = el.scrollHeight;
  }, [page?.count, page?.open]);

  function loadEarlier() {
    const p = pageRef.current;
    const el = list.current;
    if (!p || !el || !p.hasEarlier || loadingEarlier.current || p.blocks.length === 0) return;
    loadingEarlier.current = true;
    const before = p.blocks[0][0].index;
    invoke<{ messages: GroupMessageView[]; hasEarlier: boolean }>('groupChat.earlier', { view: p.open.view, before })
      .then((r) => {
        keepPlace.current = el.scrollHeight;
        setPage((cur) =>
          cur && cur.open === p.open
            ? {
                ...cur,
                blocks: [...toBlocks(r.messages), ...cur.blocks],
                count: cur.count + r.messages.length,
                hasEarlier: r.hasEarlier,
              }
            : cur,
        );
      })
      .finally(() => {
        loadingEarlier.current = false;
      });
  }

  function toggle(agentId: string) {
    const p = pageRef.current;
    if (!p) return;
    invoke<GroupChatOpen>('groupChat.toggleFilter', { view: p.open.view, agentId }).then((open) => setPage(fromOpen(open)));
  }

  // A message the service could not store is not in the conversation: the
  // page says why and the text goes back into the box.
  function send(text: string): Promise<boolean> {
    setSendError(null);
    return invoke('groupChat.send', { text }).then(
      () => true,
      (err: BridgeError) => {
        setSendError(err.message);
        return false;
      },
    );
  }


  const header = (
    <header class="group-chat__header">
      <h1 class="group-chat__title">{t('groupChat.title')}</h1>
      <div class="group-chat__nav">
        <KnowledgeSwitch />
        <button type="button" title={t('groupChat.switchLegacy')} data-testid="group-nav-legacy" onClick={() => navigate('/chat/legacy')}>
          🕰️
        </button>
        <button type="button" title={t('office.nav')} data-testid="group-nav-office" onClick={() => navigate('/office')}>
          🏢
        </button>
        <button type="button" title={t('nav.settings')} data-testid="group-nav-settings" onClick={() => navigate('/settings')}>
          ⚙️
        </button>
      </div>
    </header>
  );

  if (!page) {
    return (
      <div class="group-chat" data-testid="group-chat-loading">
        {header}
      </div>
    );
  }

  const { open } = page;
  setMentionColors(open.members);
  const byId = new Map(open.members.map((m) => [m.id, m]));
  const candidates = open.members.filter((m) => m.id !== 'boss');

  let body;
  if (!open.hasKey) {
    body = (
      <div class="group-chat__empty" data-testid="group-empty-nokey">
        <div class="group-chat__empty-icon">🔑</div>
        <p>{t('chat.emptyState')}</p>
        <button type="button" class="group-chat__settings" onClick={() => navigate('/settings')}>
          {t('nav.settings')}
        </button>
      </div>
    );
  } else if (page.count === 0) {
    body = (
      <div class="group-chat__empty" data-testid="group-empty">
        <div class="group-chat__empty-icon">💬</div>
        <p>{t('groupChat.emptyState')}</p>
      </div>
    );
  } else {
    body = page.blocks.map((b) => <Block key={b[0].id} messages={b} now={now} onSource={setSource} />);
  }

  return (
    <div class="group-chat" data-testid="group-chat">
      {header}
      <div class="group-chat__filters" data-testid="group-filters">
        {open.filters.map((f) => {
          const m = byId.get(f.agentId);
          if (!m) return null;
          return (
            <button
              type="button"
              key={f.agentId}
              class={`member-chip${f.visible ? '' : ' member-chip--hidden'}`}
              style={{ borderColor: m.color, color: m.color }}
              title={`${t(f.visible ? 'groupChat.hideMember' : 'groupChat.showMember')}: ${m.name}`}
              data-testid={`group-filter-${f.agentId}`}
              data-visible={f.visible ? 'true' : 'false'}
              onClick={() => toggle(f.agentId)}
            >
              <span class="member-chip__icon">{m.icon}</span>
              <span class="member-chip__name">{m.name}</span>
            </button>
          );
        })}
      </div>
      <div class="group-chat__main">
        <div
          class="group-chat__list"
          ref={list}
          data-testid="group-messages"
          onScroll={(e) => {
            if ((e.currentTarget as HTMLDivElement).scrollTop < 40) loadEarlier();
          }}
        >
          {body}
          {open.hasKey && (
            <TypingIndicator
              initial={open.typing ?? []}
              members={open.members}
              onShown={() => {
                const el = list.current;
                if (el && el.scrollHeight - el.scrollTop - el.clientHeight < 120) el.scrollTop = el.scrollHeight;
              }}
            />
          )}
        </div>
        <SourcePanel source={source} onClose={() => setSource(null)} />
      </div>
      {sendError !== null ? (
        <p class="group-chat__error" role="alert" data-testid="group-send-error">
          {sendError}
        </p>
      ) : null}
      <MentionComposer candidates={candidates} disabled={!open.hasKey} onSend={send} />
      <footer class="group-chat__status">
        <span data-testid="group-member-count">{t('groupChat.memberCount', { n: open.memberCount })}</span>
        <span class="group-chat__dot group-chat__dot--online" title={t('status.agentIdle')} />
        <span class="group-chat__dot group-chat__dot--busy" title={t('status.agentBusy')} />
        <span class="group-chat__dot group-chat__dot--offline" title={t('status.agentIdle')} />
      </footer>
    </div>
  );
}
