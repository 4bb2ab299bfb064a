import { t } from '../i18n';
import { formatTime, skillStatusIcon } from './profileFormat';
import type { ProfileViewState } from './profileTypes';

// The recorded skills of the best role with their states.
export function SkillsTab({ view }: { view: ProfileViewState }) {
  const { loading, records } = view.skills;
  return (
    <div class="profile-tab" data-testid="profile-skills">
      <section class="profile-card">
        <h3>🛠️ {t('profile.skills')}</h3>
        <h4>{t('profile.loadedSkills')}</h4>
        <p class="profile-muted">{t('profile.loadedSkillsDesc')}</p>
        {loading ? (
          <p>⟳ {t('status.loading')}</p>
        ) : records.length === 0 ? (
          <div class="profile-empty" data-testid="profile-no-skills">
            <div>🛠️</div>
            <p>{t('profile.noSkills')}</p>
            <p class="profile-muted">{t('profile.noSkillsHint')}</p>
          </div>
        ) : (
          records.map((r) => (
            <div class="profile-skill" key={r.skill.id} data-testid={`profile-skill-${r.skill.id}`}>
              <div class="profile-inline">
                <strong>{r.skill.name}</strong>
                <span class="profile-badge" data-testid={`profile-skill-status-${r.skill.id}`}>
                  {skillStatusIcon(r.status)} {t(`profile.${r.status}`)}
                </span>
              </div>
              <div class="profile-small">
                <code>{r.skill.modulePath}</code> · {formatTime(r.loadedAt)}
              </div>
              <p>{r.skill.description}</p>
              {r.skill.dependencies && r.skill.dependencies.length > 0 && (
                <div class="profile-small">
                  {t('profile.dependencies')}: {r.skill.dependencies.join(', ')}
                </div>
              )}
              {r.error && <div class="profile-error">{r.error}</div>}
            </div>
          ))
        )}
      </section>
    </div>
  );
}
