import { useState } from 'preact/hooks';
import { invoke, type BridgeError } from '../bridge';
import { t } from '../i18n';
import { useServiceView } from '../app/serviceView';
import { AnalysisTab, type AnalysisActions } from './AnalysisTab';
import { KnowledgeTab } from './KnowledgeTab';
import { MonitorTab } from './MonitorTab';
import { OverviewTab } from './OverviewTab';
import { RoleTab } from './RoleTab';
import { SkillsTab } from './SkillsTab';
import { useKnowledgeStatus } from './useKnowledgeStatus';
import type { ProfileViewState } from './profileTypes';
import './ProfileView.css';

const TABS = [
  { id: 'overview', icon: '📋', label: 'profile.personalInfo' },
  { id: 'role', icon: '🧑‍🤝‍🧑', label: 'profile.roleProfile' },
  { id: 'skills', icon: '🛠️', label: 'profile.skills' },
  { id: 'knowledge', icon: '📚', label: 'profile.knowledgeIndex' },
  { id: 'monitor', icon: '👁️', label: 'profile.fileMonitor' },
  { id: 'profileAnalysis', icon: '🔍', label: 'profileAnalysis.title' },
] as const;

// What the system knows about the user: device, roles from the vault, skills,
// the knowledge index and monitor, and the profile analysis of a working
// folder. The profile service holds the state; opening the page starts it over.
export function ProfileView() {
  const { view, accept } = useServiceView<ProfileViewState>('profile.open', 'profile.changed', {
    reload: 'profile.view',
  });
  const { index, watcher, reindex } = useKnowledgeStatus();
  const [tab, setTab] = useState(0);
  const [failure, setFailure] = useState<string | null>(null);

  if (!view) return <div class="profile-page" data-testid="profile-loading" />;

  // A refused change leaves the view as the service keeps it and says why.
  const call = (cmd: string, args: Record<string, unknown> = {}) => {
    setFailure(null);
    invoke<ProfileViewState>(cmd, args).then(accept, (e: BridgeError) => setFailure(e.message));
  };
  const actions: AnalysisActions = {
    scan: (folder) => call('profile.scan', { folder }),
    reset: () => call('profile.reset'),
    skip: () => call('profile.skip'),
    confirm: () => call('profile.confirm'),
    adjust: (a) => call('profile.adjust', { ...a }),
  };

  return (
    <div class="profile-page" data-testid="profile-page">
      <nav class="profile-sidebar">
        <h2>{t('profile.title')}</h2>
        {TABS.map((tabInfo, i) => (
          <button
            type="button"
            key={tabInfo.id}
            class={`profile-sidebar__tab${i === tab ? ' profile-sidebar__tab--active' : ''}`}
            data-testid={`profile-tab-${tabInfo.id}`}
            onClick={() => setTab(i)}
          >
            <span>{tabInfo.icon}</span> {t(tabInfo.label)}
          </button>
        ))}
      </nav>
      <main class="profile-main">
        {failure !== null && (
          <p class="profile-error" role="alert" data-testid="profile-error">
            {failure}
          </p>
        )}
        {tab === 0 && <OverviewTab view={view} index={index} />}
        {tab === 1 && (
          <RoleTab
            view={view}
            onChoose={(roleId) => call('profile.chooseRole', { roleId })}
            onClear={() => call('profile.clearRole')}
          />
        )}
        {tab === 2 && <SkillsTab view={view} />}
        {tab === 3 && <KnowledgeTab hasVault={view.hasVault} index={index} watcher={watcher} onReindex={reindex} />}
        {tab === 4 && <MonitorTab hasVault={view.hasVault} watcher={watcher} />}
        {tab === 5 && <AnalysisTab view={view} actions={actions} />}
      </main>
    </div>
  );
}
