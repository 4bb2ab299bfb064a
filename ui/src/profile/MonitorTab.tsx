import { t } from '../i18n';
import { navigate } from '../app/navigation';
import { formatTime } from './profileFormat';
import { NoVault } from './KnowledgeTab';
import type { WatcherStatus } from './profileTypes';

// The vault watcher's figures, refreshed by the page every five seconds.
export function MonitorTab({ hasVault, watcher }: { hasVault: boolean; watcher: WatcherStatus }) {
  return (
    <div class="profile-tab" data-testid="profile-monitor">
      <section class="profile-card">
        <h3>👁️ {t('profile.fileMonitor')}</h3>
        {!hasVault ? (
          <NoVault withSettingsLink={() => navigate('/settings')} />
        ) : (
          <div class="profile-figures">
            <div>
              <strong data-testid="profile-monitor-running">{watcher.running ? '✓' : '—'}</strong>
              <span>{t('profile.monitorStatus')}</span>
            </div>
            <div>
              <strong>{watcher.totalEvents}</strong>
              <span>{t('profile.totalEvents')}</span>
            </div>
            <div>
              <strong class={watcher.errorCount > 0 ? 'profile-highlight-error' : ''}>{watcher.errorCount}</strong>
              <span>{t('status.error')}</span>
            </div>
            <div>
              <strong>{t(`profile.${watcher.mode}`)}</strong>
              <span>{t('profile.monitorMode')}</span>
            </div>
            <div>
              <strong>
                {watcher.lastChangeTime > 0 ? formatTime(watcher.lastChangeTime) : t('profile.noChangeYet')}
              </strong>
              <span>{t('profile.lastChange')}</span>
            </div>
            <div>
              <strong>{watcher.pendingDebounce}</strong>
              <span>Debounce</span>
            </div>
          </div>
        )}
      </section>
    </div>
  );
}
