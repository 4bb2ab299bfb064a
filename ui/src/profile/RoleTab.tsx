import { useState } from 'preact/hooks';
import { t } from '../i18n';
import { barColor, barWidth, firstOf, lastSegment, percentLabel } from './profileFormat';
import type { ProfileViewState } from './profileTypes';

// The inferred roles with their bars, and the user's own role choice.
export function RoleTab({ view, onChoose, onClear }: {
  view: ProfileViewState;
  onChoose: (roleId: string) => void;
  onClear: () => void;
}) {
  const [selecting, setSelecting] = useState(false);
  const { results, loading, choice, catalogue } = view.roles;
  const chosen = choice ? catalogue.find((r) => r.id === choice) : undefined;

  return (
    <div class="profile-tab" data-testid="profile-roles">
      <section class="profile-card">
        <h3>{t('profile.roleInference')}</h3>
        <p class="profile-muted">{t('profile.roleInferenceDesc')}</p>
        {loading ? (
          <p>⟳ {t('status.loading')}</p>
        ) : !view.hasVault ? (
          <div class="profile-empty" data-testid="profile-roles-no-vault">
            <div>📂</div>
            <p>{t('profile.noInference')}</p>
            <p class="profile-muted">{t('profile.noInferenceHint')}</p>
          </div>
        ) : results.length === 0 ? (
          <div class="profile-empty">
            <div>🔍</div>
            <p>{t('profile.noRoleDetected')}</p>
          </div>
        ) : (
          results.map((r, i) => {
            const files = firstOf(r.sourceFiles, 5);
            const words = firstOf(r.matchedKeywords, 8);
            return (
              <div class="profile-role" key={`${r.roleId}-${i}`} data-testid={`profile-role-${i}`}>
                <div class="profile-role__head">
                  <strong>{r.roleName}</strong>
                  <span class="profile-muted">({r.roleId})</span>
                  {i === 0 && (
                    <span class={`profile-badge${r.confidence >= 0.7 ? ' profile-badge--strong' : ''}`}>
                      {t('profile.bestMatch')}
                    </span>
                  )}
                </div>
                <div class="profile-bar" title={percentLabel(r.confidence)}>
                  <div
                    class="profile-bar__fill"
                    data-testid={`profile-role-bar-${i}`}
                    style={{ width: `${barWidth(r.confidence)}%`, background: barColor(r.confidence) }}
                  />
                  <span class="profile-bar__label" data-testid={`profile-role-percent-${i}`}>
                    {percentLabel(r.confidence)}
                  </span>
                </div>
                <div class="profile-small">
                  {t('profile.sourceFiles')}:{' '}
                  {files.shown.map((f) => (
                    <span class="profile-tag" title={f} key={f}>
                      {lastSegment(f)}
                    </span>
                  ))}
                  {files.more && <span class="profile-tag">{files.more}</span>}
                </div>
                <div class="profile-small">
                  {t('profile.matchedKeywords')}:{' '}
                  {words.shown.map((w) => (
                    <span class="profile-tag" key={w}>
                      {w}
                    </span>
                  ))}
                  {words.more && <span class="profile-tag">{words.more}</span>}
                </div>
              </div>
            );
          })
        )}
      </section>

      <section class="profile-card">
        <h3>🎯 {t('profile.roleManualOverride')}</h3>
        <div class="profile-inline">
          <span>{t('profile.roleProfile')}</span>
          <span class="profile-badge" data-testid="profile-role-choice">
            {choice ? (chosen ? chosen.name : choice) : t('profile.roleNoOverride')}
          </span>
          {choice && (
            <span class="profile-badge profile-badge--strong" data-testid="profile-role-override-tag">
              {t('profile.roleManualOverride')}
            </span>
          )}
          <button type="button" data-testid="profile-role-select" onClick={() => setSelecting(!selecting)}>
            {choice ? t('common.edit') : t('profile.roleManualOverride')}
          </button>
          {choice && (
            <button type="button" data-testid="profile-role-clear" onClick={onClear}>
              {t('profile.roleClearOverride')}
            </button>
          )}
        </div>
        {selecting && (
          <div class="profile-selector">
            <p class="profile-muted">{t('profile.roleSelectPlaceholder')}</p>
            {catalogue.map((r) => {
              const words = firstOf(r.keywords, 4);
              return (
                <button
                  type="button"
                  key={r.id}
                  class="profile-choice"
                  data-testid={`profile-role-option-${r.id}`}
                  onClick={() => {
                    onChoose(r.id);
                    setSelecting(false);
                  }}
                >
                  <strong>
                    {r.name} {r.id === choice && '✓'}
                  </strong>
                  <span class="profile-muted">{r.description}</span>
                  <span class="profile-small">
                    {words.shown.join(' · ')} {words.more}
                  </span>
                </button>
              );
            })}
          </div>
        )}
        <ul class="profile-list">
          {catalogue.map((r) => (
            <li key={r.id} class={r.id === choice ? 'profile-list__chosen' : ''}>
              <strong>{r.name}</strong> <span class="profile-muted">{r.description}</span>{' '}
              <code>{r.agentId}</code> {r.id === choice && '✓'}
            </li>
          ))}
        </ul>
      </section>
    </div>
  );
}
