import { useEffect, useState } from 'preact/hooks';
import { invoke, listen } from '../bridge';
import { t } from '../i18n';
import { appVersion } from './session';
import { useServiceView } from './serviceView';
import type { TaskViewState } from '../agents/TaskPanelView';

// The strip below the pages: agent activity from the task store, whether a
// DeepSeek key is present (no request is made), and the version.
export function StatusBar() {
  const tasks = useServiceView<TaskViewState>('agents.tasksLoad', 'agents.tasksChanged');
  const keyPresent = useKeyPresence();
  const busy = tasks.view?.agentBusy ?? false;
  return (
    <footer class="status-bar" data-testid="status-bar">
      <span class="status-bar__item" data-testid="status-agents">
        <span class={`status-bar__dot status-bar__dot--${busy ? 'busy' : 'idle'}`} />
        {t(busy ? 'status.agentBusy' : 'status.agentIdle')}
      </span>
      <span class="status-bar__item" data-testid="status-model">
        <span class={`status-bar__dot status-bar__dot--${keyPresent ? 'connected' : 'disconnected'}`} />
        {t(keyPresent ? 'status.modelConnected' : 'status.modelDisconnected')}
      </span>
      <span class="status-bar__item" data-testid="status-api">
        {t(keyPresent ? 'status.apiOk' : 'status.apiError')}
      </span>
      <span class="status-bar__version" data-testid="status-version">
        v{appVersion.value}
      </span>
    </footer>
  );
}

// Read when the bar is created and again whenever the model settings change.
function useKeyPresence(): boolean {
  const [present, setPresent] = useState(false);
  useEffect(() => {
    let alive = true;
    const read = () =>
      invoke<{ present: boolean }>('agents.apiKeyPresent').then(
        (r) => alive && setPresent(r?.present === true),
        () => {},
      );
    // The key changes on the model page and on the settings page.
    const stops = ['models.configChanged', 'settings.apiKeyChanged'].map((e) => listen(e, () => void read()));
    void read();
    return () => {
      alive = false;
      for (const stop of stops) stop();
    };
  }, []);
  return present;
}
