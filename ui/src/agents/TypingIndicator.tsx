import { useEffect, useState } from 'preact/hooks';
import { listen } from '../bridge';
import { locale, t } from '../i18n';
import type { Member } from './groupChatText';

// "… is typing" under the newest message while agents' answers are pending.
// The service announces the set whenever it changes; the open view gives the
// set at the start.
// "A, B and C" in the interface's language.
function listFormat(names: string[]): string {
  return new Intl.ListFormat(locale.value, { style: 'short', type: 'conjunction' }).format(names);
}

export function TypingIndicator({
  initial,
  members,
  onShown,
}: {
  initial: readonly string[];
  members: readonly Member[];
  onShown?: () => void;
}) {
  const [typing, setTyping] = useState<readonly string[]>(initial);
  useEffect(() => setTyping(initial), [initial]);
  useEffect(() => {
    const stopTyping = listen('groupChat.typing', (p) => {
      const agents = (p as { agents?: unknown }).agents;
      setTyping(Array.isArray(agents) ? agents.filter((a): a is string => typeof a === 'string') : []);
    });
    const stopCleared = listen('groupChat.cleared', () => setTyping([]));
    return () => {
      stopTyping();
      stopCleared();
    };
  }, []);
  useEffect(() => {
    if (typing.length > 0) onShown?.();
  }, [typing]);
  if (typing.length === 0) return null;
  const shown = typing.map((id) => members.find((m) => m.id === id)).filter((m): m is Member => !!m);
  if (shown.length === 0) return null;
  return (
    <div class="group-chat__typing" data-testid="group-typing" aria-live="polite">
      <span class="group-chat__typing-icons">{shown.map((m) => m.icon).join('')}</span>
      <span class="group-chat__typing-text">
        {t('groupChat.typing', { names: listFormat(shown.map((m) => m.name)) })}
      </span>
      <span class="group-chat__typing-dots" aria-hidden="true">
        <span />
        <span />
        <span />
      </span>
    </div>
  );
}
