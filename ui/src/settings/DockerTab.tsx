import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { t } from '../i18n';
import { navigate } from '../app/navigation';

interface ContainerView {
  state: 'running' | 'stopped' | 'absent';
  container: { id: string; name: string; status: string; ports: string } | null;
}

const STATE_TEXT = {
  running: 'settings.containerRunning',
  stopped: 'settings.containerStopped',
  absent: 'settings.containerNotFound',
} as const;

export function DockerTab() {
  // A failed read leaves the neutral state.
  const [view, setView] = useState<ContainerView>({ state: 'absent', container: null });
  useEffect(() => {
    invoke<ContainerView>('settings.containerView').then(setView, () => {});
  }, []);
  return (
    <div class="settings-tab-body">
      <div class="settings-section">
        <h3>{t('settings.dockerSection')}</h3>
        <div class="settings-row">
          <span class={`settings-light settings-light--${view.state}`} />
          <span data-testid="container-state">{t(STATE_TEXT[view.state])}</span>
          {view.container ? <span class="settings-muted">{view.container.status}</span> : null}
        </div>
        {view.container ? (
          <div class="settings-rows" data-testid="container-info">
            <div class="settings-row">
              <label>ID</label>
              <code>{view.container.id}</code>
            </div>
            <div class="settings-row">
              <label>{t('dockerGuide.imageName')}</label>
              <span>{view.container.name}</span>
            </div>
            <div class="settings-row">
              <label>{t('dockerGuide.ports')}</label>
              <span>{view.container.ports}</span>
            </div>
          </div>
        ) : (
          <div class="settings-muted" data-testid="container-none">
            {t('settings.containerNotFound')}
          </div>
        )}
        <button data-testid="open-docker-guide" onClick={() => navigate('/docker-guide')}>
          {t('settings.openDockerGuide')}
        </button>
      </div>
    </div>
  );
}
