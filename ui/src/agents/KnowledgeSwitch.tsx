import { useEffect, useState } from 'preact/hooks';
import { invoke, listen, onResync } from '../bridge';
import { t } from '../i18n';
import type { KnowledgeSwitchView } from './chatModel';

// The remembered "answer from my notes" switch of the chats. The service
// decides whether it can apply (a vault connected and indexed) and says why
// not; the switch only shows that and forwards the user's choice. With a
// local model answering, it also says that the notes stay on this machine.
export function KnowledgeSwitch({ localModel = false }: { localModel?: boolean }) {
  const [view, setView] = useState<KnowledgeSwitchView | null>(null);

  useEffect(() => {
    let alive = true;
    const read = () => invoke<KnowledgeSwitchView>('agents.knowledgeSwitch').then((v) => alive && setView(v));
    read();
    const stop = listen('agents.knowledgeSwitchChanged', (payload) => {
      if (alive) setView(payload as KnowledgeSwitchView);
    });
    const stopResync = onResync(() => void read());
    return () => {
      alive = false;
      stop();
      stopResync();
    };
  }, []);

  if (!view) return null;
  const reason = view.available ? '' : t(view.reasonKey);
  return (
    <label class={`knowledge-switch${view.available ? '' : ' disabled'}`} title={reason || t('chat.knowledgeSwitch')}>
      <input
        type="checkbox"
        data-testid="knowledge-switch"
        checked={view.enabled}
        disabled={!view.available}
        onChange={(e) =>
          invoke<KnowledgeSwitchView>('agents.setKnowledgeSwitch', {
            enabled: (e.currentTarget as HTMLInputElement).checked,
          }).then(setView)
        }
      />
      <span>📚 {t('chat.knowledgeSwitch')}</span>
      {reason ? (
        <span class="knowledge-switch-reason" data-testid="knowledge-switch-reason">
          {reason}
        </span>
      ) : null}
      {view.enabled && localModel ? (
        <span class="knowledge-switch-local" data-testid="chat-local-private">
          {t('chat.localPrivate')}
        </span>
      ) : null}
    </label>
  );
}
