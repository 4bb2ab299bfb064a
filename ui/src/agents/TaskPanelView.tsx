import { useState } from 'preact/hooks';
import { t } from '../i18n';
import { useServiceView } from '../app/serviceView';
import { TASK_STATUS_ICONS, clockTime, sectionsFor, type TaskFilter } from './taskPanel';
import './TaskPanelView.css';

// The agents' tasks as the task store holds them. The filter is this page's
// own choice; everything else comes from the store's view.

export interface PanelTask {
  id: string;
  title: string;
  agentId: string;
  agentName: string;
  status: string;
  progress: number;
  createdAt: number;
  completedAt?: number;
}

export interface PanelAgent {
  agentId: string;
  name: string;
  icon: string;
  status: string;
  currentTask?: string;
}

export interface TaskViewState {
  revision: number;
  counts: { all: number; running: number; completed: number };
  activeTasks: PanelTask[];
  completedTasks: PanelTask[];
  agents: PanelAgent[];
  agentBusy: boolean;
}

const FILTERS: readonly { id: TaskFilter; key: string }[] = [
  { id: 'all', key: 'taskPanel.filterAll' },
  { id: 'running', key: 'taskPanel.filterRunning' },
  { id: 'completed', key: 'taskPanel.filterCompleted' },
];

const AGENT_STATUSES = ['idle', 'busy', 'offline', 'inactive'];

export function TaskPanelView() {
  const { view } = useServiceView<TaskViewState>('agents.tasksLoad', 'agents.tasksChanged', { drawLast: true });
  const [filter, setFilter] = useState<TaskFilter>('all');
  if (!view) return <div class="task-panel" data-testid="task-panel-loading" />;
  const show = sectionsFor(filter);

  return (
    <div class="task-panel" data-testid="task-panel">
      <header class="task-panel__header">
        <h1 class="task-panel__title">📋 {t('taskPanel.title')}</h1>
        <div class="task-panel__filters">
          {FILTERS.map((f) => (
            <button
              type="button"
              key={f.id}
              class={`task-panel__filter${filter === f.id ? ' task-panel__filter--active' : ''}`}
              data-testid={`task-filter-${f.id}`}
              aria-pressed={filter === f.id}
              onClick={() => setFilter(f.id)}
            >
              {t(f.key)} <span class="task-panel__count">{view.counts[f.id]}</span>
            </button>
          ))}
        </div>
      </header>

      {show.active && (
        <section class="task-panel__section" data-testid="task-active">
          <h2 class="task-panel__section-title">
            {t('taskPanel.activeTasks')} <span class="task-panel__count">{view.activeTasks.length}</span>
          </h2>
          {view.activeTasks.length === 0 ? (
            <p class="task-panel__empty">{t('taskPanel.noActiveTasks')}</p>
          ) : (
            view.activeTasks.map((task) => (
              <div key={task.id} class={`task-card task-card--${task.status}`} data-testid={`task-${task.id}`}>
                <div class="task-card__top">
                  <span class="task-card__icon">{TASK_STATUS_ICONS[task.status] ?? ''}</span>
                  <span class="task-card__title" title={task.title}>
                    {task.title}
                  </span>
                  <span class="task-card__agent" title={task.agentName}>
                    <span class={`task-card__indicator task-card__indicator--${task.status === 'running' ? 'busy' : 'idle'}`} />
                    {task.agentName}
                  </span>
                </div>
                <div class="task-card__bar">
                  <div class="task-card__fill" style={{ width: `${task.progress}%` }} />
                </div>
                <span class="task-card__progress">{task.progress}%</span>
              </div>
            ))
          )}
        </section>
      )}

      <section class="task-panel__section" data-testid="task-agents">
        <h2 class="task-panel__section-title">{t('taskPanel.agentStatus')}</h2>
        <div class="task-panel__agents">
          {view.agents.map((a) => {
            const status = AGENT_STATUSES.includes(a.status) ? a.status : 'inactive';
            return (
              <div key={a.agentId} class={`agent-card agent-card--${status}`} data-testid={`task-agent-${a.agentId}`}>
                <span class="agent-card__icon">{a.icon}</span>
                <span class="agent-card__name" title={a.name}>
                  {a.name}
                </span>
                <span class="agent-card__status">
                  <span class={`agent-card__light agent-card__light--${status}`} />
                  <span data-testid={`task-agent-status-${a.agentId}`}>{t(`office.status.${status}`)}</span>
                </span>
                {a.currentTask && <span class="agent-card__task">{a.currentTask}</span>}
              </div>
            );
          })}
        </div>
      </section>

      {show.history && (
        <section class="task-panel__section" data-testid="task-history">
          <h2 class="task-panel__section-title">
            {t('taskPanel.history')} <span class="task-panel__count">{view.completedTasks.length}</span>
          </h2>
          {view.completedTasks.length === 0 ? (
            <p class="task-panel__empty">{t('taskPanel.noHistory')}</p>
          ) : (
            view.completedTasks.map((task) => (
              <div key={task.id} class="history-line" data-testid={`history-${task.id}`}>
                <span>✅</span>
                <span class="history-line__title" title={task.title}>
                  {task.title}
                </span>
                <span class="history-line__agent" title={task.agentName}>
                  {task.agentName}
                </span>
                <span class="history-line__time">{clockTime(task.completedAt ?? task.createdAt)}</span>
              </div>
            ))
          )}
        </section>
      )}
    </div>
  );
}
