import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen } from '../bridge';
import { t } from '../i18n';
import { useServiceView } from '../app/serviceView';
import { navigate } from '../app/navigation';
import type { ApiKeyView } from './settingsTypes';

const STATUS_TEXT: Record<ApiKeyView['status'], string> = {
  idle: '',
  saving: 'status.saving',
  invalid: 'settings.apiKeyInvalid',
  saved: 'settings.apiKeySaved',
  testing: 'settings.connecting',
  success: 'settings.connectionSuccess',
  failed: 'settings.connectionFailed',
};

export function ModelTab() {
  const { view, accept } = useServiceView<ApiKeyView>('settings.apiKeyView', 'settings.apiKeyChanged');
  const [draft, setDraft] = useState('');
  const [shown, setShown] = useState(false);
  const [provider, setProvider] = useState<{ nameKey: string; name: string } | null>(null);
  // The field follows the stored key whenever it changes (here, on the model
  // page or after a delete); what is typed meanwhile stays otherwise.
  const lastKey = useRef<string | null>(null);
  useEffect(() => {
    if (view && view.key !== lastKey.current) {
      lastKey.current = view.key;
      setDraft(view.key);
    }
  }, [view]);
  useEffect(() => {
    const readProvider = () => invoke<{ nameKey: string; name: string }>('settings.providerView').then(setProvider, () => {});
    void readProvider();
    // A save on the model page changes the key and the provider.
    const stop = listen('models.configChanged', () => {
      invoke<ApiKeyView>('settings.apiKeyView').then(accept, () => {});
      void readProvider();
    });
    return stop;
  }, []);

  const field = draft.trim();
  const status = view?.status ?? 'idle';
  const run = (cmd: string, args: Record<string, unknown> = {}) => invoke<ApiKeyView>(cmd, args).then(accept, () => {});
  const statusText = STATUS_TEXT[status] ? t(STATUS_TEXT[status]) : '';
  return (
    <div class="settings-tab-body">
      <div class="settings-section">
        <h3>{t('settings.apiKey')}</h3>
        <div class="settings-row">
          <input
            data-testid="api-key-input"
            type={shown ? 'text' : 'password'}
            value={draft}
            placeholder={t('settings.apiKeyPlaceholder')}
            onInput={(e) => setDraft((e.currentTarget as HTMLInputElement).value)}
            onKeyDown={(e) => e.key === 'Enter' && field && void run('settings.apiKeySave', { key: draft })}
          />
          <button data-testid="api-key-eye" onClick={() => setShown(!shown)}>
            {shown ? '🙈' : '👁'}
          </button>
        </div>
        <div class="settings-muted">{t('settings.apiKeyHelp')}</div>
        <div class="settings-row">
          <button data-testid="api-key-save" onClick={() => field && void run('settings.apiKeySave', { key: draft })}>
            {t('common.save')}
          </button>
          <button
            data-testid="api-key-test"
            disabled={status === 'testing' || !field}
            onClick={() => void run('settings.apiKeyTest', { key: draft })}
          >
            {status === 'testing' ? `⟳ ${t('settings.connecting')}` : t('settings.testConnection')}
          </button>
          <button
            data-testid="api-key-delete"
            disabled={!field}
            onClick={() => {
              setDraft('');
              void run('settings.apiKeyDelete');
            }}
          >
            {t('common.delete')}
          </button>
        </div>
        {statusText ? (
          <div
            data-testid="api-key-status"
            class={status === 'invalid' || status === 'failed' ? 'settings-error' : 'settings-muted'}
          >
            {statusText}
          </div>
        ) : null}
        {view?.keyError || view?.saveError ? (
          <div class="settings-error" data-testid="api-key-error">
            {view.keyError || view.saveError}
          </div>
        ) : null}
      </div>
      <div class="settings-section">
        <h3>{t('settings.modelConfigSection')}</h3>
        <div class="settings-row">
          <label>{t('settings.currentProvider')}</label>
          <span data-testid="current-provider">{provider ? (provider.nameKey ? t(provider.nameKey) : provider.name) : ''}</span>
        </div>
        <button data-testid="reconfigure-model" onClick={() => navigate('/model-config')}>
          {t('settings.reconfigureModel')}
        </button>
      </div>
    </div>
  );
}
