import { useState } from 'preact/hooks';
import { errorText, t } from '../i18n';
import { AdjustDialog, type Adjustments } from './AdjustDialog';
import { FolderDialog } from './FolderDialog';
import { agentIcon, agentName, extensionLabel, PRIORITY_KEYS, projectTypeLabel } from './profileFormat';
import type { ProfileViewState, UserProfile } from './profileTypes';

export interface AnalysisActions {
  scan: (folder: string) => void;
  reset: () => void;
  skip: () => void;
  confirm: () => void;
  adjust: (a: Adjustments) => void;
}

function List({ items, none, testid }: { items: string[]; none: string; testid: string }) {
  if (items.length === 0) return <p class="profile-muted">{t(none)}</p>;
  return (
    <ul class="profile-list" data-testid={testid}>
      {items.map((i) => (
        <li key={i}>{i}</li>
      ))}
    </ul>
  );
}

function Results({ profile }: { profile: UserProfile }) {
  const best = profile.projectTypes[0];
  return (
    <>
      <section class="profile-card" data-testid="profile-analysis-stats">
        <h3>📊 {t('profileAnalysis.scanStats')}</h3>
        <div class="profile-figures">
          <div>
            <strong data-testid="profile-total-files">{profile.totalFiles}</strong>
            <span>{t('profileAnalysis.totalFiles')}</span>
          </div>
          <div>
            <strong data-testid="profile-project-type">{projectTypeLabel(best?.type)}</strong>
            <span>{t('profileAnalysis.projectType')}</span>
          </div>
        </div>
        <div>
          {profile.fileTypeStats.slice(0, 8).map((s) => (
            <span class="profile-tag" key={s.extension}>
              {extensionLabel(s.extension)} {s.count}
            </span>
          ))}
        </div>
        {best && (
          <div class="profile-small" data-testid="profile-indicators">
            {best.indicators.map((i) => (
              <span class="profile-tag" key={i}>
                {i}
              </span>
            ))}
          </div>
        )}
      </section>

      <section class="profile-card">
        <h3>👤 {t('profileAnalysis.question1')}</h3>
        <dl class="profile-fields">
          <dt>{t('profileAnalysis.industry')}</dt>
          <dd data-testid="profile-industry">{profile.industry}</dd>
          <dt>{t('profileAnalysis.role')}</dt>
          <dd data-testid="profile-role">{profile.role}</dd>
          <dt>{t('profileAnalysis.techStack')}</dt>
          <dd data-testid="profile-tech-stack">
            {profile.techStack.length ? profile.techStack.join(', ') : t('profileAnalysis.techStackNone')}
          </dd>
          <dt>{t('profileAnalysis.detectedTools')}</dt>
          <dd>
            {profile.detectedTools.length
              ? profile.detectedTools.map((tool) => (
                  <span class="profile-badge" key={tool.name}>
                    ✅ {tool.name}
                  </span>
                ))
              : t('profileAnalysis.detectedToolsNone')}
          </dd>
        </dl>
      </section>

      <section class="profile-card">
        <h3>⚠️ {t('profileAnalysis.question2')}</h3>
        <h4>{t('profileAnalysis.bottlenecks')}</h4>
        <List items={profile.bottlenecks} none="profileAnalysis.noneBottlenecks" testid="profile-bottlenecks" />
        <h4>{t('profileAnalysis.repetitiveWork')}</h4>
        <List items={profile.repetitiveWork} none="profileAnalysis.noneRepetitive" testid="profile-repetitive" />
        <h4>{t('profileAnalysis.gaps')}</h4>
        <List items={profile.gaps} none="profileAnalysis.noneGaps" testid="profile-gaps" />
      </section>

      <section class="profile-card">
        <h3>💡 {t('profileAnalysis.question3')}</h3>
        {profile.recommendedSkills.length > 0 && <h4>{t('profileAnalysis.recommendedSkills')}</h4>}
        {profile.recommendedSkills.map((s) => (
          <div class="profile-skill" key={s.id} data-testid={`profile-recommended-${s.id}`}>
            <div class="profile-inline">
              <strong>{s.name}</strong>
              <span class={`profile-badge profile-priority--${s.priority}`}>
                {t(PRIORITY_KEYS[s.priority] ?? 'profileAnalysis.priorityLow')}
              </span>
            </div>
            <p>{s.description}</p>
            <p class="profile-small">
              {t('profileAnalysis.recommendReason')}: {t(`profileAnalysis.skillReason_${s.id}`)}
            </p>
          </div>
        ))}
        <h4>{t('profileAnalysis.recommendedAgents')}</h4>
        <div>
          {profile.recommendedAgents.map((a) => (
            <span class="profile-badge" key={a}>
              {agentIcon(a)} {agentName(a)}
            </span>
          ))}
        </div>
        <h4>{t('profileAnalysis.recommendedTools')}</h4>
        <ul class="profile-list">
          {profile.recommendedTools.map((tool) => (
            <li key={tool}> 🛠️ {tool}</li>
          ))}
        </ul>
      </section>
    </>
  );
}

// The profile analysis of a working folder: authorise, scan with progress,
// the result with its three questions, confirmation and adjustment.
export function AnalysisTab({ view, actions }: { view: ProfileViewState; actions: AnalysisActions }) {
  const [folderOpen, setFolderOpen] = useState(false);
  const [adjustOpen, setAdjustOpen] = useState(false);
  const { status, progress, profile, error, errorInfo, folder, defaultFolder } = view.analysis;

  const progressCard = (
    <>
      <div class="profile-progress">
        <div class="profile-progress__fill" style={{ width: `${progress?.percent ?? 0}%` }} />
      </div>
      <p>{progress?.percent ?? 0}%</p>
      <p class="profile-small">
        {progress?.filesProcessed ?? 0} / {progress?.filesFound ?? 0} {t('profileAnalysis.totalFiles')}
      </p>
      <p class="profile-small">{progress?.message}</p>
    </>
  );

  return (
    <div class="profile-tab" data-testid="profile-analysis" data-status={status}>
      {status === 'idle' && (
        <section class="profile-card" data-testid="profile-analysis-idle">
          <h3>🔍 {t('profileAnalysis.authorizeTitle')}</h3>
          <p>{t('profileAnalysis.authorizeDesc')}</p>
          <button type="button" class="profile-primary" data-testid="profile-authorize" onClick={() => setFolderOpen(true)}>
            {t('profileAnalysis.authorizeBtn')}
          </button>
          <p class="profile-muted">🔒 {t('profileAnalysis.skipHint')}</p>
          <button type="button" data-testid="profile-skip" onClick={actions.skip}>
            {t('profileAnalysis.skip')}
          </button>
        </section>
      )}
      {status === 'scanning' && (
        <section class="profile-card" data-testid="profile-analysis-scanning">
          <h3>⏳ {t('profileAnalysis.scanning')}</h3>
          {progressCard}
        </section>
      )}
      {status === 'error' && (
        <section class="profile-card" data-testid="profile-analysis-error">
          <h3>❌ {t('profileAnalysis.scanError')}</h3>
          {progressCard}
          <p class="profile-error" data-testid="profile-analysis-error-text">
            {errorInfo ? errorText(errorInfo) : error}
          </p>
          <button type="button" data-testid="profile-retry" onClick={actions.reset}>
            {t('common.retry')}
          </button>
        </section>
      )}
      {status === 'done' && !profile && (
        <section class="profile-card" data-testid="profile-analysis-skipped">
          <h3>⏭️</h3>
          <p>{t('profileAnalysis.skipHint')}</p>
          <button type="button" onClick={actions.reset}>
            {t('profileAnalysis.reAnalyze')}
          </button>
        </section>
      )}
      {status === 'done' && profile && (
        <>
          <Results profile={profile} />
          <div class="profile-actions">
            <button type="button" class="profile-primary" data-testid="profile-confirm" onClick={actions.confirm}>
              {t('profileAnalysis.confirm')} {profile.confirmed && '✓'}
            </button>
            <button type="button" data-testid="profile-adjust" onClick={() => setAdjustOpen(true)}>
              {t('profileAnalysis.adjust')}
            </button>
            <button type="button" data-testid="profile-reanalyze" onClick={actions.reset}>
              {t('profileAnalysis.reAnalyze')}
            </button>
          </div>
        </>
      )}
      {folderOpen && (
        <FolderDialog
          initial={folder || defaultFolder}
          onClose={() => setFolderOpen(false)}
          onStart={(f) => {
            setFolderOpen(false);
            actions.scan(f);
          }}
        />
      )}
      {adjustOpen && profile && (
        <AdjustDialog
          profile={profile}
          onClose={() => setAdjustOpen(false)}
          onSave={(a) => {
            setAdjustOpen(false);
            actions.adjust(a);
          }}
        />
      )}
    </div>
  );
}
