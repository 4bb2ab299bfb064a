import { t } from '../i18n';
import { appVersion } from './session';

// Stand-in for the full status bar.
export function StatusBar() {
  return (
    <footer class="status-bar" data-testid="status-bar">
      <span>{t('status.idle')}</span>
      {appVersion.value && <span class="status-bar__version">v{appVersion.value}</span>}
    </footer>
  );
}
