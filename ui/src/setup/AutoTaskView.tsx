import { useEffect, useState } from 'preact/hooks';
import { invoke, isDesktop, type BridgeError } from '../bridge';
import { navigate } from '../app/navigation';
import { useServiceView } from '../app/serviceView';
import { t } from '../i18n';
import { taskIcon, type AutoTasksView } from './autoTasks';
import './AutoTaskView.css';

// The first-run tasks after the safety level was chosen. The service runs
// them; each visit starts a new run, and the page draws its rows.
export function AutoTaskView() {
  const { view, accept } = useServiceView<AutoTasksView>('autoTasks.state', 'autoTasks.changed', { reload: null });
  const [opened, setOpened] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    invoke<AutoTasksView>('autoTasks.open', {
      desktop: isDesktop(),
      width: Math.round(window.screen.width),
      height: Math.round(window.screen.height),
    }).then(
      (v) => {
        accept(v);
        setOpened(true);
      },
      (e: BridgeError) => setFailure(e.message),
    );
  }, [accept]);

  // Until this visit's run has begun, the rows of an earlier one are not drawn.
  const shown = opened ? view : null;
  return (
    <div class="auto-tasks" data-testid="auto-tasks">
      <header class="auto-tasks__header">
        <h1>{t('autoTasks.title')}</h1>
        <p>{t('autoTasks.subtitle')}</p>
      </header>
      {failure && <p class="auto-tasks__failure">⚠️ {failure}</p>}
      <ul class="auto-tasks__list">
        {shown?.tasks.map((task) => (
          <li key={task.id} class={`auto-task auto-task--${task.status}`} data-testid={`auto-task-${task.id}`} data-status={task.status}>
            <span class={`auto-task__icon${task.status === 'running' ? ' auto-task__icon--spin' : ''}`}>{taskIcon(task.status)}</span>
            <span class="auto-task__label">{t(task.label)}</span>
            {task.status === 'done' && task.result && (
              <span class="auto-task__result" data-testid={`auto-task-result-${task.id}`}>
                {task.result}
              </span>
            )}
            {task.status === 'error' && <span class="auto-task__error">{t('autoTasks.errorHint')}</span>}
          </li>
        ))}
      </ul>
      {shown?.complete && (
        <button type="button" class="auto-tasks__start" data-testid="auto-tasks-start" onClick={() => navigate('/chat')}>
          {t('autoTasks.start')}
        </button>
      )}
    </div>
  );
}
