import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { errorText, t, locale, type Locale } from '../i18n';
import { chooseLanguage } from '../app/appState';
import { useServiceView } from '../app/serviceView';
import { copyText } from '../native';
import { useNotice } from './notice';
import type { UpdateView } from './settingsTypes';

interface Identity {
  deviceId: string;
  deviceName: string;
  createdAt: number;
}

const LANGUAGES: Array<{ locale: Locale; label: string }> = [
  { locale: 'zh-CN', label: '中文' },
  { locale: 'en', label: 'English' },
];

export function GeneralTab() {
  const [identity, setIdentity] = useState<Identity | null>(null);
  const [editing, setEditing] = useState(false);
  const [name, setName] = useState('');
  const [notice, showNotice] = useNotice(2000);
  useEffect(() => {
    invoke<Identity>('device.get').then(setIdentity, () => {});
  }, []);

  async function saveName() {
    // The service trims the same way (JavaScript's white-space set).
    if (name.trim() === '') return;
    await invoke('device.rename', { name });
    setIdentity(await invoke<Identity>('device.get'));
    setEditing(false);
    showNotice(t('settings.deviceRenamed'));
  }

  return (
    <div class="settings-tab-body">
      <div class="settings-section">
        <h3>{t('settings.language')}</h3>
        <div class="settings-row">
          <label>{t('settings.language')}</label>
          {LANGUAGES.map((l) => (
            <button
              key={l.locale}
              data-testid={`settings-lang-${l.locale}`}
              class={`settings-chip${locale.value === l.locale ? ' settings-chip--active' : ''}`}
              onClick={() => chooseLanguage(l.locale)}
            >
              {l.label}
            </button>
          ))}
        </div>
      </div>
      <div class="settings-section">
        <h3>{t('settings.about')}</h3>
        <div class="settings-about__title">{t('app.title')}</div>
        <div class="settings-muted">{t('app.subtitle')}</div>
        <div class="settings-row" data-testid="settings-version">
          {t('settings.version')} v0.1.0
        </div>
        <UpdateButton />
        {identity ? (
          <div class="settings-device">
            <div class="settings-row">
              <label>{t('settings.deviceId')}</label>
              <code
                class="settings-copy"
                data-testid="device-id"
                title={t('common.clickToCopy')}
                onClick={() => copyText(identity.deviceId).catch(() => {})}
              >
                {identity.deviceId}
              </code>
            </div>
            <div class="settings-row">
              <label>{t('settings.deviceName')}</label>
              {editing ? (
                <>
                  <input
                    data-testid="device-name-input"
                    value={name}
                    placeholder={t('settings.deviceNamePlaceholder')}
                    onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)}
                    onKeyDown={(e) => e.key === 'Enter' && void saveName()}
                  />
                  <button data-testid="device-name-save" onClick={() => void saveName()}>
                    {t('common.save')}
                  </button>
                  <button data-testid="device-name-cancel" onClick={() => setEditing(false)}>
                    {t('common.cancel')}
                  </button>
                </>
              ) : (
                <>
                  <span data-testid="device-name">{identity.deviceName}</span>
                  <button
                    data-testid="device-name-edit"
                    title={t('common.edit')}
                    onClick={() => {
                      setName(identity.deviceName);
                      setEditing(true);
                    }}
                  >
                    ✏️
                  </button>
                </>
              )}
            </div>
            <div class="settings-row">
              <label>{t('settings.deviceRegistered')}</label>
              <span data-testid="device-registered">{new Date(identity.createdAt).toLocaleString()}</span>
            </div>
            {notice ? (
              <div class="settings-notice" data-testid="device-notice">
                {notice}
              </div>
            ) : null}
          </div>
        ) : null}
      </div>
    </div>
  );
}

// Two steps: a check shows what it found; only a second press installs.
function UpdateButton() {
  const { view, accept } = useServiceView<UpdateView>('settings.updateView', 'settings.updateChanged');
  const state = view?.state ?? 'idle';
  const label =
    state === 'checking' ? '检查中...' : state === 'found' || state === 'installing' ? '发现新版本，点击更新' : '检查更新';
  function press() {
    if (state === 'checking' || state === 'installing') return;
    const cmd = state === 'found' ? 'settings.updateInstall' : 'settings.updateCheck';
    invoke<UpdateView>(cmd).then(accept, () => {});
  }
  let line = '';
  if (view) {
    if (state === 'found') line = t('settings.updateFound', { version: view.version });
    else if (state === 'current') line = t('settings.updateCurrent');
    else if (state === 'installing')
      line = t('settings.updateInstalling', { percent: Math.round(view.progress?.percent ?? 0) });
    else if (state === 'failed')
      line = view.refused
        ? t('settings.updateRefused', { version: view.refused.version, floor: view.refused.floor })
        : t('settings.updateFailed', { reason: view.error ? errorText(view.error) : view.reason });
  }
  return (
    <div class="settings-row">
      <button data-testid="update-button" disabled={state === 'checking' || state === 'installing'} onClick={press}>
        {label}
      </button>
      {line ? (
        <span class={`settings-muted${state === 'failed' ? ' settings-error' : ''}`} data-testid="update-line">
          {line}
        </span>
      ) : null}
    </div>
  );
}
