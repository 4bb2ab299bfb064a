import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { t } from '../i18n';
import { copyText } from '../native';
import { formatTime } from './profileFormat';
import type { DeviceIdentity, IndexStatus, ProfileViewState } from './profileTypes';

// Device identity with copy and rename, the system figures and the version.
export function OverviewTab({ view, index }: { view: ProfileViewState; index: IndexStatus | null }) {
  const [identity, setIdentity] = useState<DeviceIdentity | null>(null);
  const [editing, setEditing] = useState(false);
  const [name, setName] = useState('');
  const [saved, setSaved] = useState(false);

  useEffect(() => {
    invoke<DeviceIdentity>('device.get').then(setIdentity, () => {});
  }, []);
  useEffect(() => {
    if (!saved) return;
    const timer = setTimeout(() => setSaved(false), 2000);
    return () => clearTimeout(timer);
  }, [saved]);

  async function save() {
    const trimmed = name.trim();
    if (!trimmed) return;
    await invoke('device.rename', { name: trimmed });
    setIdentity(await invoke<DeviceIdentity>('device.get'));
    setEditing(false);
    setSaved(true);
  }

  // The skills tab lists every recorded skill, loaded or not: the figure
  // names both counts when they differ, so the two pages agree.
  const loadedSkills = view.skills.records.filter((r) => r.status === 'loaded').length;
  const recordedSkills = view.skills.records.length;
  return (
    <div class="profile-tab" data-testid="profile-overview">
      <section class="profile-card">
        <h3>💻 {t('profile.personalInfo')}</h3>
        {!identity ? (
          <p>⟳ {t('status.loading')}</p>
        ) : (
          <dl class="profile-fields">
            <dt>{t('profile.deviceId')}</dt>
            <dd>
              <button
                type="button"
                class="profile-link"
                title={t('common.clickToCopy')}
                data-testid="profile-device-id"
                onClick={() => copyText(identity.deviceId).catch(() => {})}
              >
                {identity.deviceId}
              </button>
            </dd>
            <dt>{t('profile.deviceName')}</dt>
            <dd>
              {editing ? (
                <span class="profile-inline">
                  <input
                    value={name}
                    placeholder={t('profile.deviceNamePlaceholder')}
                    data-testid="profile-device-name-input"
                    onInput={(e) => setName((e.target as HTMLInputElement).value)}
                    onKeyDown={(e) => {
                      if (e.key === 'Enter') save();
                    }}
                  />
                  <button type="button" data-testid="profile-device-name-save" onClick={save}>
                    {t('common.save')}
                  </button>
                  <button type="button" onClick={() => setEditing(false)}>
                    {t('common.cancel')}
                  </button>
                </span>
              ) : (
                <span class="profile-inline">
                  <span data-testid="profile-device-name">{identity.deviceName}</span>
                  <button
                    type="button"
                    class="profile-icon-button"
                    title={t('common.edit')}
                    data-testid="profile-device-name-edit"
                    onClick={() => {
                      setName(identity.deviceName);
                      setEditing(true);
                    }}
                  >
                    ✏️
                  </button>
                </span>
              )}
              {saved && (
                <span class="profile-notice" data-testid="profile-device-renamed">
                  {t('profile.deviceRenamed')}
                </span>
              )}
            </dd>
            <dt>{t('profile.deviceRegistered')}</dt>
            <dd>{formatTime(identity.createdAt)}</dd>
          </dl>
        )}
      </section>

      <section class="profile-card">
        <h3>📊 {t('profile.systemStatus')}</h3>
        <div class="profile-figures">
          <div data-testid="profile-figure-vault">
            <strong>{view.hasVault ? '✅' : '❌'}</strong>
            <span>{t('vault.nav')}</span>
          </div>
          <div data-testid="profile-figure-roles">
            <strong>{view.roles.results.length}</strong>
            <span>{t('profile.roleProfile')}</span>
          </div>
          <div data-testid="profile-figure-skills">
            <strong>
              {loadedSkills}
              {recordedSkills !== loadedSkills ? ` / ${recordedSkills}` : ''}
            </strong>
            <span>{t('profile.skills')}</span>
          </div>
          <div data-testid="profile-figure-index">
            <strong class={index?.status === 'indexed' ? 'profile-highlight' : ''}>{index?.fileCount ?? 0}</strong>
            <span>{t('profile.knowledgeIndex')}</span>
          </div>
        </div>
      </section>

      <section class="profile-card">
        <h3>ℹ️ {t('settings.about')}</h3>
        <p>
          {t('app.title')} <span class="profile-muted">v0.1.0</span>
        </p>
      </section>
    </div>
  );
}
