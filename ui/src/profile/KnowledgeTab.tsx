import { t } from '../i18n';
import { formatTime } from './profileFormat';
import type { IndexStatus, WatcherStatus } from './profileTypes';

export function NoVault({ withSettingsLink }: { withSettingsLink?: () => void }) {
  return (
    <div class="profile-empty" data-testid="profile-no-vault">
      <div>📂</div>
      <p>{t('profile.noVault')}</p>
      <p class="profile-muted">{t('profile.noVaultHint')}</p>
      {withSettingsLink && (
        <button type="button" data-testid="profile-go-settings" onClick={withSettingsLink}>
          {t('profile.goToSettings')}
        </button>
      )}
    </div>
  );
}

function indexStatusText(index: IndexStatus | null): string {
  switch (index?.status) {
    case 'not_indexed':
      return t('profile.notIndexed');
    case 'indexing':
      return `⟳ ${t('profile.indexing')}`;
    case 'indexed':
      return t('profile.indexed', { count: index.fileCount });
    default:
      return '—';
  }
}

// The program's knowledge index and the file monitor, in short.
export function KnowledgeTab({ hasVault, index, watcher, onReindex }: {
  hasVault: boolean;
  index: IndexStatus | null;
  watcher: WatcherStatus;
  onReindex: () => void;
}) {
  const indexing = index?.status === 'indexing';
  const last = index?.indexMeta?.lastIndexedAt ?? 0;
  return (
    <div class="profile-tab" data-testid="profile-knowledge">
      <section class="profile-card">
        <h3>{t('profile.knowledgeIndex')}</h3>
        {!hasVault ? (
          <NoVault />
        ) : (
          <dl class="profile-fields">
            <dt>{t('profile.indexStatus')}</dt>
            <dd data-testid="profile-index-status">{indexStatusText(index)}</dd>
            {last > 0 && (
              <>
                <dt>{t('profile.lastIndexed')}</dt>
                <dd>{formatTime(last)}</dd>
              </>
            )}
            <dd>
              <button type="button" disabled={indexing} data-testid="profile-reindex" onClick={onReindex}>
                {indexing ? `⟳ ${t('profile.reindexing')}` : t('profile.reindex')}
              </button>
            </dd>
          </dl>
        )}
      </section>
      <section class="profile-card">
        <h3>{t('profile.fileMonitor')}</h3>
        {!hasVault ? (
          <NoVault />
        ) : (
          <dl class="profile-fields">
            <dt>{t('profile.monitorStatus')}</dt>
            <dd>{watcher.running ? t('status.completed') : t('profile.paused')}</dd>
            <dt>{t('profile.monitorMode')}</dt>
            <dd>{t(`profile.${watcher.mode}`)}</dd>
            <dt>{t('profile.totalEvents')}</dt>
            <dd>{watcher.totalEvents}</dd>
            <dt>{t('profile.lastChange')}</dt>
            <dd>{watcher.lastChangeTime > 0 ? formatTime(watcher.lastChangeTime) : t('profile.noChangeYet')}</dd>
          </dl>
        )}
      </section>
    </div>
  );
}
