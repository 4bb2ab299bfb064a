import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, type BridgeError } from '../bridge';
import { useServiceView } from '../app/serviceView';
import { t } from '../i18n';
import {
  COLLAPSE_AFTER_MS,
  badgeText,
  barPercent,
  barText,
  componentLabel,
  failedRows,
  isShown,
  noticeIcon,
  type InstallProgressView,
} from './installProgress';
import './InstallationProgress.css';

// The floating installation widget, on every route. It draws the setup
// service's progress view: the current component, a bar, the phase line,
// "ready" notices, the summary counts and the failed rows with a retry.
export function InstallationProgress() {
  const { view, accept } = useServiceView<InstallProgressView>('setup.progress', 'setup.progressChanged');
  const [expanded, setExpanded] = useState(false);
  const [retryError, setRetryError] = useState<string | null>(null);
  const count = view?.notifications.length ?? 0;
  const lastCount = useRef(0);

  // A new notice opens the widget for a moment.
  useEffect(() => {
    const changed = count !== lastCount.current;
    lastCount.current = count;
    if (!changed || count === 0) return;
    setExpanded(true);
    const timer = setTimeout(() => setExpanded(false), COLLAPSE_AFTER_MS);
    return () => clearTimeout(timer);
  }, [count]);

  const shown = isShown(view);
  if (!view) return null;
  const done = view.phase === 'done';
  const running = view.started && !done;

  async function retry(component: string) {
    setRetryError(null);
    try {
      accept(await invoke<InstallProgressView>('setup.retry', { component }));
    } catch (e) {
      setRetryError((e as BridgeError)?.message ?? String(e));
    }
  }

  return (
    <div
      class={`install-widget${shown ? ' install-widget--shown' : ''}${expanded ? ' install-widget--expanded' : ''}`}
      data-testid="install-widget"
      aria-hidden={!shown}
    >
      <button
        type="button"
        class="install-widget__toggle"
        data-testid="install-widget-toggle"
        title={expanded ? '收起' : '展开安装进度'}
        onClick={() => setExpanded(!expanded)}
      >
        {expanded ? '✕' : '📦'}
      </button>
      {!expanded && shown && (
        <span class="install-widget__badge" data-testid="install-widget-badge">
          {running && <span class="install-widget__pulse" />}
          {badgeText(view.percent)}
        </span>
      )}
      {expanded && (
        <div class="install-widget__body" data-testid="install-widget-body">
          <div class="install-widget__title">
            安装进度
            {done && <span class="install-widget__done">已完成</span>}
          </div>
          {!done && view.currentComponent && (
            <div class="install-widget__component" data-testid="install-component">
              {componentLabel(view.currentComponent)}
            </div>
          )}
          <div class="install-widget__bar">
            <div
              class="install-widget__fill"
              data-testid="install-bar"
              style={{ width: done ? '100%' : `${barPercent(view.percent)}%` }}
            />
            <span class="install-widget__bar-text" data-testid="install-bar-text">
              {barText(view)}
            </span>
          </div>
          {!done && <div class="install-widget__phase" data-testid="install-phase">{view.message || '准备中…'}</div>}
          {view.notifications.map((n) => (
            <div class="install-widget__notice" key={n.timestamp} data-testid="install-notice">
              <span>{noticeIcon(n.agentName)}</span> {n.agentName}
              {n.version && ` v${n.version}`} 已就绪
            </div>
          ))}
          {failedRows(view).map((row) => (
            <div class="install-widget__failed" key={row.name} data-testid={`install-failed-${row.name}`}>
              <div class="install-widget__failed-head">
                <strong>{componentLabel(row.name)}</strong>
                {row.result?.failedStep && (
                  <span> · {t('setup.failedAt', { step: t(`setup.steps.${row.result.failedStep}`) })}</span>
                )}
              </div>
              <div class="install-widget__failed-message">{row.message}</div>
              <button
                type="button"
                class="button button--small"
                data-testid={`install-retry-${row.name}`}
                disabled={view.running}
                onClick={() => retry(row.name)}
              >
                重试
              </button>
            </div>
          ))}
          {retryError && <div class="install-widget__failed-message">{retryError}</div>}
          {view.summary && (
            <div class="install-widget__summary" data-testid="install-summary">
              <span class="install-widget__dot install-widget__dot--ok" />
              <span data-testid="install-succeeded">{view.summary.succeeded} 成功</span>
              {view.summary.skipped > 0 && (
                <>
                  <span class="install-widget__dot" />
                  <span>{view.summary.skipped} 跳过</span>
                </>
              )}
              {view.summary.failed > 0 && (
                <>
                  <span class="install-widget__dot install-widget__dot--failed" />
                  <span data-testid="install-failed-count">{view.summary.failed} 失败</span>
                </>
              )}
            </div>
          )}
        </div>
      )}
    </div>
  );
}
