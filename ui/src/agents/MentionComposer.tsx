import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { currentLocale, t } from '../i18n';
import {
  displayName,
  insertMention,
  matchingMembers,
  mentionQuery,
  moveHighlight,
  type Member,
  type MentionQuery,
} from './groupChatText';

// The group chat's input box: Enter sends, Shift+Enter breaks the line, and
// typing "@" offers the members to mention. Keys typed while an input method
// is composing (pinyin) belong to the input method and do nothing here.
export function MentionComposer({
  candidates,
  disabled,
  onSend,
}: {
  candidates: Member[];
  disabled: boolean;
  // A promise of false: the message was not taken; its text comes back.
  onSend: (text: string) => Promise<boolean> | void;
}) {
  const [text, setText] = useState('');
  const [mention, setMention] = useState<MentionQuery | null>(null);
  const [highlight, setHighlight] = useState(0);
  const box = useRef<HTMLTextAreaElement>(null);
  const pendingCaret = useRef<number | null>(null);

  const items = mention ? matchingMembers(candidates, mention.query) : [];
  const listShown = mention !== null && items.length > 0;
  const language = currentLocale();

  useLayoutEffect(() => {
    const el = box.current;
    if (el && pendingCaret.current !== null) {
      el.focus();
      el.setSelectionRange(pendingCaret.current, pendingCaret.current);
      pendingCaret.current = null;
    }
  });

  function track(el: HTMLTextAreaElement) {
    const caret = typeof el.selectionStart === 'number' ? el.selectionStart : null;
    const q = mentionQuery(el.value, caret);
    setMention(q);
    if (q) setHighlight(0);
  }

  function choose(member: Member) {
    const el = box.current;
    if (!mention || !el) return;
    const caret = typeof el.selectionStart === 'number' ? el.selectionStart : text.length;
    const next = insertMention(text, mention.at, caret, displayName(member, language));
    setText(next.text);
    setMention(null);
    pendingCaret.current = next.caret;
  }

  function send() {
    const trimmed = text.trim();
    if (!trimmed || disabled) return;
    const taken = onSend(trimmed);
    setText('');
    setMention(null);
    taken?.then((ok) => {
      if (!ok) setText((current) => (current === '' ? trimmed : current));
    });
  }

  function onKeyDown(e: KeyboardEvent) {
    if (e.isComposing || e.keyCode === 229) return;
    if (listShown) {
      const index = Math.min(highlight, items.length - 1);
      switch (e.key) {
        case 'ArrowDown':
          e.preventDefault();
          setHighlight(moveHighlight(index, items.length, 1));
          return;
        case 'ArrowUp':
          e.preventDefault();
          setHighlight(moveHighlight(index, items.length, -1));
          return;
        case 'Enter':
        case 'Tab':
          e.preventDefault();
          choose(items[index]);
          return;
        case 'Escape':
          e.preventDefault();
          setMention(null);
          return;
      }
    }
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      send();
    }
  }

  const active = Math.min(highlight, Math.max(items.length - 1, 0));
  return (
    <div class="group-composer">
      {listShown && (
        <ul class="mention-list" role="listbox" data-testid="mention-list">
          {items.map((m, i) => (
            <li
              key={m.id}
              role="option"
              aria-selected={i === active}
              class={`mention-list__item${i === active ? ' mention-list__item--active' : ''}`}
              data-testid="mention-item"
              data-agent={m.id}
              onMouseDown={(e) => {
                // Keep the caret in the box: choosing replaces text up to it.
                e.preventDefault();
                choose(m);
              }}
            >
              <span class="mention-list__avatar" style={{ background: m.color }}>
                {m.icon}
              </span>
              <span class="mention-list__name">{displayName(m, language)}</span>
              <span class="mention-list__id">@{m.id}</span>
            </li>
          ))}
        </ul>
      )}
      <textarea
        ref={box}
        class="group-composer__input"
        rows={1}
        value={text}
        disabled={disabled}
        placeholder={t('groupChat.placeholder')}
        data-testid="group-input"
        onInput={(e) => {
          const el = e.currentTarget as HTMLTextAreaElement;
          setText(el.value);
          track(el);
        }}
        onClick={(e) => track(e.currentTarget as HTMLTextAreaElement)}
        onKeyDown={onKeyDown}
      />
      <button
        type="button"
        class="group-composer__send"
        disabled={disabled || text.trim() === ''}
        data-testid="group-send"
        onClick={send}
      >
        {t('chat.sendMessage')}
      </button>
    </div>
  );
}
