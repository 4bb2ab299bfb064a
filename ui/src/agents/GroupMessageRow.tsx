import { memo } from 'preact/compat';
import { t } from '../i18n';
import { formatMessageTime } from './groupChatText';
import { SourceList } from './SourcePanel';
import type { GroupMessageView, MessageSource, Segment } from './groupChatTypes';

// One message of the group chat. Content is drawn only as text nodes from
// the service's segments (text, mention, line break), so nothing a model or
// a user wrote can become markup.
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
        <div
          class={`group-msg__bubble${message.isExternal ? ' group-msg__bubble--external' : ''}`}
          data-testid="group-message-content"
        >
          <Segments segments={message.segments ?? []} />
        </div>
        {message.sources.length > 0 && <SourceList sources={message.sources} onOpen={(s) => onSource?.(s)} />}
        <div class="group-msg__time" data-testid="group-message-time">
          {time}
        </div>
      </div>
    </div>
  );
});
