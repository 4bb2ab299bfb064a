import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, type BridgeError } from '../bridge';
import { errorText, t } from '../i18n';
import { navigate } from '../app/navigation';
import { chooseFolderName } from '../native';
import {
  AGENT_ICONS,
  DESCRIPTION_MAX,
  FILE_ACCESS_OPTIONS,
  NAME_MAX,
  NETWORK_ACCESS_OPTIONS,
  SAVED_REDIRECT_MS,
  buildRecord,
  canSave,
  choosePermissionMode,
  defaultForm,
  type AgentForm,
  type FileAccess,
  type NetworkAccess,
} from './createAgent';
import './CreateAgentView.css';

// One card on which the user adds an agent to the office. Each visit starts
// from the defaults; the service checks and keeps the record.
export function CreateAgentView() {
  const [form, setForm] = useState<AgentForm>(defaultForm);
  const [nameError, setNameError] = useState('');
  const [saveError, setSaveError] = useState('');
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );

  const set = <K extends keyof AgentForm>(key: K, value: AgentForm[K]) => setForm((f) => ({ ...f, [key]: value }));

  async function browse() {
    const name = await chooseFolderName();
    if (name) set('knowledgeBasePath', name);
  }

  async function save() {
    if (form.name.trim() === '') {
      setNameError(t('customAgents.nameRequired'));
      return;
    }
    if (saving) return;
    setNameError('');
    setSaveError('');
    setSaving(true);
    try {
      await invoke('agents.customCreate', { ...buildRecord(form) });
    } catch (e) {
      // A refused write (a full store) is shown, never taken for success.
      const err = e as BridgeError;
      if (err.code === 'INVALID_AGENT_FIELD' && err.field === 'name') setNameError(errorText(err));
      else setSaveError(errorText(err));
      setSaving(false);
      return;
    }
    setSaved(true);
    timer.current = setTimeout(() => navigate('/office'), SAVED_REDIRECT_MS);
  }

  return (
    <div class="create-agent" data-testid="create-agent">
      <div class="create-agent__card">
        <header class="create-agent__header">
          <div class="create-agent__robot">🤖</div>
          <h1 class="create-agent__title">{t('customAgents.createTitle')}</h1>
          <p class="create-agent__subtitle">{t('customAgents.createSubtitle')}</p>
        </header>

        {saved && (
          <div class="create-agent__success" data-testid="create-agent-saved">
            <div class="create-agent__success-icon">✅</div>
            <div class="create-agent__success-title">{t('customAgents.saved')}</div>
            <div class="create-agent__success-hint">{t('customAgents.savedHint')}</div>
          </div>
        )}

        {!saved && (
          <form
            class="create-agent__form"
            onSubmit={(e) => {
              e.preventDefault();
              void save();
            }}
          >
            <label class="create-agent__field">
              <span class="create-agent__label">
                {t('customAgents.name')} <span class="create-agent__required">*</span>
              </span>
              <input
                type="text"
                class={`create-agent__input${nameError ? ' create-agent__input--error' : ''}`}
                maxLength={NAME_MAX}
                placeholder={t('customAgents.namePlaceholder')}
                value={form.name}
                data-testid="create-agent-name"
                onInput={(e) => {
                  set('name', (e.target as HTMLInputElement).value);
                  setNameError('');
                }}
              />
              {nameError && (
                <span class="create-agent__error" data-testid="create-agent-name-error">
                  {nameError}
                </span>
              )}
            </label>

            <label class="create-agent__field">
              <span class="create-agent__label">{t('customAgents.description')}</span>
              <textarea
                class="create-agent__input create-agent__textarea"
                rows={2}
                maxLength={DESCRIPTION_MAX}
                placeholder={t('customAgents.descriptionPlaceholder')}
                value={form.description}
                data-testid="create-agent-description"
                onInput={(e) => set('description', (e.target as HTMLTextAreaElement).value)}
              />
            </label>

            <div class="create-agent__field">
              <span class="create-agent__label">{t('customAgents.icon')}</span>
              <div class="create-agent__icons" role="radiogroup">
                {AGENT_ICONS.map((icon, i) => (
                  <button
                    type="button"
                    key={icon}
                    role="radio"
                    aria-checked={form.icon === icon}
                    class={`create-agent__icon${form.icon === icon ? ' create-agent__icon--chosen' : ''}`}
                    data-testid={`create-agent-icon-${i}`}
                    onClick={() => set('icon', icon)}
                  >
                    {icon}
                  </button>
                ))}
              </div>
            </div>

            <div class="create-agent__field">
              <span class="create-agent__label">{t('customAgents.knowledgeBase')}</span>
              <div class="create-agent__browse-row">
                <input
                  type="text"
                  class="create-agent__input"
                  placeholder={t('customAgents.knowledgeBasePlaceholder')}
                  value={form.knowledgeBasePath}
                  data-testid="create-agent-kb"
                  onInput={(e) => set('knowledgeBasePath', (e.target as HTMLInputElement).value)}
                />
                <button type="button" class="button" data-testid="create-agent-browse" onClick={() => void browse()}>
                  {t('customAgents.browse')}
                </button>
              </div>
            </div>

            <div class="create-agent__field">
              <span class="create-agent__label">{t('customAgents.permissions')}</span>
              <div class="create-agent__modes">
                {(['inherit', 'custom'] as const).map((mode) => (
                  <label
                    key={mode}
                    class={`create-agent__mode${form.permissionMode === mode ? ' create-agent__mode--chosen' : ''}`}
                  >
                    <input
                      type="radio"
                      name="permissionMode"
                      checked={form.permissionMode === mode}
                      data-testid={`create-agent-mode-${mode}`}
                      onChange={() => setForm((f) => choosePermissionMode(f, mode))}
                    />
                    <span class="create-agent__mode-title">
                      {t(mode === 'inherit' ? 'customAgents.permissionInherit' : 'customAgents.permissionCustom')}
                    </span>
                    <span class="create-agent__mode-hint">
                      {t(mode === 'inherit' ? 'customAgents.permissionInheritHint' : 'customAgents.permissionCustomHint')}
                    </span>
                  </label>
                ))}
              </div>
              {form.permissionMode === 'custom' && (
                <div class="create-agent__custom" data-testid="create-agent-custom">
                  <label class="create-agent__custom-row">
                    <span>{t('customAgents.fileAccess')}</span>
                    <select
                      value={form.fileAccess}
                      data-testid="create-agent-file-access"
                      onChange={(e) => set('fileAccess', (e.target as HTMLSelectElement).value as FileAccess)}
                    >
                      {FILE_ACCESS_OPTIONS.map((o) => (
                        <option key={o.value} value={o.value}>
                          {t(o.key)}
                        </option>
                      ))}
                    </select>
                  </label>
                  <label class="create-agent__custom-row">
                    <span>{t('customAgents.networkAccess')}</span>
                    <select
                      value={form.networkAccess}
                      data-testid="create-agent-network-access"
                      onChange={(e) => set('networkAccess', (e.target as HTMLSelectElement).value as NetworkAccess)}
                    >
                      {NETWORK_ACCESS_OPTIONS.map((o) => (
                        <option key={o.value} value={o.value}>
                          {t(o.key)}
                        </option>
                      ))}
                    </select>
                  </label>
                </div>
              )}
            </div>

            {saveError && (
              <div class="create-agent__save-error" role="alert" data-testid="create-agent-error">
                {saveError}
              </div>
            )}

            <div class="create-agent__actions">
              <button type="button" class="button" data-testid="create-agent-cancel" onClick={() => navigate('/office')}>
                {t('common.cancel')}
              </button>
              <button
                type="submit"
                class="button button--primary"
                disabled={!canSave(form, saving)}
                data-testid="create-agent-save"
              >
                {saving ? t('status.saving') : t('customAgents.save')}
              </button>
            </div>
          </form>
        )}
      </div>
    </div>
  );
}
