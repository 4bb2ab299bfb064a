import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { t } from '../i18n';
import { navigate } from '../app/navigation';

const LEVELS = ['basic', 'standard', 'strict', 'custom'];

export function SecurityTab() {
  const [level, setLevel] = useState<string | null>(null);
  useEffect(() => {
    invoke<{ level: string }>('safety.config').then((c) => setLevel(c.level), () => {});
  }, []);
  const known = level !== null && LEVELS.includes(level);
  return (
    <div class="settings-tab-body">
      <div class="settings-section">
        <h3>{t('safety.settings.section')}</h3>
        <div class="settings-row">
          <label>{t('safety.settings.currentLevel')}</label>
          <strong data-testid="safety-level">{level === null ? '' : known ? t(`safety.levels.${level}`) : level}</strong>
        </div>
        {known ? <div class="settings-muted">{t(`safety.descriptions.${level}`)}</div> : null}
        {/* Nothing is written here: the level stays as it is until the
            user confirms a new one, so it is never looser in between. */}
        <button data-testid="safety-reconfigure" onClick={() => navigate('/safety-guide?from=settings')}>
          {t('safety.settings.reconfigure')}
        </button>
      </div>
    </div>
  );
}
