import { memo } from 'preact/compat';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { t } from '../i18n';
import { formatMessageTime } from './groupChatText';
import { SourceList } from './SourcePanel';
import type { GroupMessageView, MessageSource, Segment } from './groupChatTypes';

// One message of the group chat. A reply is drawn from the service's
// Markdown rendering (the classic chat's renderer: an allow-list of tags, all
// text escaped, mentions marked); without one, only as text nodes from the
// service's segments (text, mention, line break). The boss's own messages
// are plain text. Nothing a model or a user wrote can become markup.
function Segments({ segments }: { segments: Segment[] }) {
  return (
    <>
      {segments.map((s, i) => {
        if (s.kind === 'break') return <br key={i} />;
        if (s.kind === 'mention') {
          return s.agentId ? (
            <strong key={i} class="group-msg__mention" style={{ color: s.color }}>
              {s.text}
            </strong>
          ) : (
            <strong key={i} class="group-msg__mention group-msg__mention--unknown">
              {s.text}
            </strong>
          );
        }
        return <span key={i}>{s.text}</span>;
      })}
    </>
  );
}

// Mention colours are set from the roster here: the page's security policy
// keeps style attributes in inserted markup from applying.
function ReplyHtml({ html, external }: { html: string; external: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    for (const el of ref.current?.querySelectorAll<HTMLElement>('.group-msg__mention[data-agent]') ?? []) {
      const color = mentionColor(el.dataset.agent ?? '');
      if (color) el.style.color = color;
    }
  }, [html]);
  return (
    <div
      ref={ref}
      class={`group-msg__bubble md-body${external ? ' group-msg__bubble--external' : ''}`}
      data-testid="group-message-content"
      dangerouslySetInnerHTML={{ __html: html }}
    />
  );
}

const memberColors = new Map<string, string>();
// The roster's colours, from the page's open view.
export function setMentionColors(members: readonly { id: string; color: string }[]): void {
  for (const m of members) memberColors.set(m.id, m.color);
}
function mentionColor(id: string): string | undefined {
  return memberColors.get(id);
}

export const GroupMessageRow = memo(function GroupMessageRow({
  message,
  now,
  onSource,
}: {
  message: GroupMessageView;
  now: number;
  onSource?: (source: MessageSource) => void;
}) {
  const time = formatMessageTime(message.timestamp, now, t('groupChat.yesterday'));
  const avatar = (
    <div class="group-msg__avatar" style={{ background: message.color }}>
      {message.agentIcon}
    </div>
  );
  if (message.mine) {
    return (
      <div class="group-msg group-msg--mine" data-testid="group-message" data-agent={message.agentId}>
        <div class="group-msg__body">
          <div class="group-msg__bubble group-msg__bubble--mine" data-testid="group-message-content">
            {message.content}
          </div>
          <div class="group-msg__time" data-testid="group-message-time">
            {time}
          </div>
        </div>
        {avatar}
      </div>
    );
  }
  return (
    <div class="group-msg" data-testid="group-message" data-agent={message.agentId}>
      {avatar}
      <div class="group-msg__body">
        <div class="group-msg__name" style={{ color: message.color }}>
          {message.agentName}
          {message.isExternal && <span data-testid="group-message-external"> 📨</span>}
        </div>
        {message.html !== undefined ? (
          <ReplyHtml html={message.html} external={message.isExternal} />
        ) : (
          <div
            class={`group-msg__bubble${message.isExternal ? ' group-msg__bubble--external' : ''}`}
            data-testid="group-message-content"
          >
            <Segments segments={message.segments ?? []} />
          </div>
        )}
        {message.sources.length > 0 && <SourceList sources={message.sources} onOpen={(s) => onSource?.(s)} />}
        <div class="group-msg__time" data-testid="group-message-time">
          {time}
        </div>
      </div>
    </div>
  );
});
