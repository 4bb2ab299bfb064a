import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { t } from '../i18n';
import { GeneralTab } from './GeneralTab';
import { ConnectionTab } from './ConnectionTab';
import { AccountTab } from './AccountTab';
import { ModelTab } from './ModelTab';
import { SecurityTab } from './SecurityTab';
import { VaultTab } from './VaultTab';
import { DockerTab } from './DockerTab';
import { RolesTab } from './RolesTab';
import './SettingsView.css';

// The settings page: one tab per setting, each drawn by its own component
// that loads its own view, so no tab waits for another's service.

interface Tab {
  id: string;
  icon: string;
  labelKey: string;
  Body: () => preact.JSX.Element;
}

export const SETTINGS_TABS: readonly Tab[] = [
  { id: 'general', icon: '⚙️', labelKey: 'settings.general', Body: GeneralTab },
  { id: 'connection', icon: '🔗', labelKey: 'gateway.connectionTab', Body: ConnectionTab },
  { id: 'account', icon: '👤', labelKey: 'gateway.accountTab', Body: AccountTab },
  { id: 'model', icon: '🤖', labelKey: 'settings.model', Body: ModelTab },
  { id: 'security', icon: '🛡️', labelKey: 'safety.settings.section', Body: SecurityTab },
  { id: 'vault', icon: '📚', labelKey: 'vault.nav', Body: VaultTab },
  { id: 'docker', icon: '🐳', labelKey: 'settings.dockerSection', Body: DockerTab },
  { id: 'roles', icon: '\u{1F9D1}\u{1F91D}\u{1F9D1}', labelKey: 'settings.agentRoles', Body: RolesTab },
];

export function SettingsView() {
  const [selected, setSelected] = useState(0);
  useEffect(() => {
    // The stored vault is connected when the page opens, whichever tab shows.
    invoke('settings.vaultOpen').catch(() => {});
  }, []);
  const tab = SETTINGS_TABS[selected];
  return (
    <div class="settings-page" data-testid="settings-page">
      <h2 class="settings-title">{t('settings.title')}</h2>
      <div class="settings-body">
        <nav class="settings-tabs">
          {SETTINGS_TABS.map((tb, i) => (
            <button
              key={tb.id}
              class={`settings-tab${i === selected ? ' settings-tab--active' : ''}`}
              data-testid={`settings-tab-${tb.id}`}
              aria-selected={i === selected}
              onClick={() => setSelected(i)}
            >
              <span class="settings-tab__icon">{tb.icon}</span>
              <span>{t(tb.labelKey)}</span>
            </button>
          ))}
        </nav>
        <section class="settings-content" key={tab.id} data-testid={`settings-content-${tab.id}`}>
          <tab.Body />
        </section>
      </div>
      <footer class="settings-footer" data-testid="settings-footer">
        Orlinde v0.1.0
      </footer>
    </div>
  );
}
