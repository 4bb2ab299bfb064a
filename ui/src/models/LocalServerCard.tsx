import { useEffect, useState } from 'preact/hooks';
import { invoke, type BridgeError } from '../bridge';
import { useServiceView } from '../app/serviceView';
import { t } from '../i18n';

// The local model server (Ollama) on the model page: its address on this
// machine and what was found there. The service checks the address (loopback
// only) and looks for the server; the card shows that and forwards the edit.

interface LocalModelsView {
  revision: number;
  address: string;
  defaultAddress: string;
  custom: boolean;
  checked: boolean;
  reachable: boolean;
  models: string[];
}

export function LocalServerCard() {
  const { view, accept } = useServiceView<LocalModelsView>('models.localModels', 'models.localModelsChanged');
  const [draft, setDraft] = useState<string | null>(null);
  const [failure, setFailure] = useState('');

  useEffect(() => {
    if (view && draft === null) setDraft(view.custom ? view.address : '');
  }, [view]);

  if (!view) return null;

  function save() {
    setFailure('');
    invoke<LocalModelsView>('models.setLocalServer', { address: draft ?? '' }).then(accept, (e: BridgeError) =>
      setFailure(e.message),
    );
  }

  const status = !view.checked
    ? t('modelConfig.localServerChecking')
    : view.reachable
      ? t('modelConfig.localServerFound', { count: view.models.length })
      : t('modelConfig.localServerNone');

  return (
    <section class="provider-card provider-card--open local-server" data-testid="local-server">
      <div class="provider-card__header">
        <span class="provider-card__initial" style={{ background: '#555' }}>
          L
        </span>
        <span class="provider-card__name">{t('modelConfig.localServer')}</span>
        <span class={`status-dot ${view.reachable ? 'status-dot-success' : 'status-dot-idle'}`} />
        <span class="provider-card__status" data-testid="local-server-status">
          {status}
        </span>
      </div>
      <div class="provider-card__body">
        <p class="provider-card__help">{t('modelConfig.localServerHelp', { address: view.defaultAddress })}</p>
        <label class="provider-card__label">
          {t('modelConfig.apiEndpoint')}
          <input
            class="provider-card__input"
            data-testid="local-server-address"
            placeholder={view.defaultAddress}
            value={draft ?? ''}
            onInput={(e) => setDraft((e.currentTarget as HTMLInputElement).value)}
          />
        </label>
        <div class="provider-card__actions">
          <button type="button" class="provider-card__test" data-testid="local-server-save" onClick={save}>
            {t('modelConfig.localServerSave')}
          </button>
          {failure && (
            <span class="provider-card__result provider-card__result--failed" role="alert" data-testid="local-server-error">
              {failure}
            </span>
          )}
        </div>
        {view.models.length > 0 && (
          <p class="provider-card__help" data-testid="local-server-models">
            {view.models.join(' · ')}
          </p>
        )}
      </div>
    </section>
  );
}
