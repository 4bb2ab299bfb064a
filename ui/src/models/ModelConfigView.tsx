import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { useServiceView } from '../app/serviceView';
import { errorText, t } from '../i18n';
import { navigate } from '../app/navigation';
import { LocalServerCard } from './LocalServerCard';
import './ModelConfigView.css';

// The model provider configuration page. The service holds the state and
// decides everything (statuses, dots, whether a test or finishing is
// possible); the page keeps only what is purely visual: which cards are
// open, which keys are shown, and the text being typed.

export interface ProviderCard {
  id: string;
  nameKey: string;
  color: string;
  initial: string;
  keyHelp: string;
  apiKey: string;
  apiEndpoint: string;
  model: string;
  configured: boolean;
  testResult: 'idle' | 'testing' | 'success' | 'failed';
  statusKey: string;
  dotClass: string;
  canTest: boolean;
}

export interface ModelConfigViewState {
  // Grows with every change of the service's state. Replies and change
  // events travel separately (a reply over HTTP may arrive after the event
  // of a later change): the newest state wins, whichever arrives last.
  revision: number;
  providers: ProviderCard[];
  anyConfigured: boolean;
  secretsProtected: boolean;
  showUnprotectedNotice: boolean;
  // Why the last save failed, and why a saved key could not be read ("" when fine).
  saveError?: string;
  keyError?: string;
  // The same failures as raised: shown as their catalog texts.
  saveErrorInfo?: unknown;
  keyErrorInfo?: unknown;
}

type Field = 'apiKey' | 'apiEndpoint' | 'model';
type Drafts = Record<string, Record<Field, string>>;

function draftsOf(view: ModelConfigViewState): Drafts {
  const drafts: Drafts = {};
  for (const p of view.providers) drafts[p.id] = { apiKey: p.apiKey, apiEndpoint: p.apiEndpoint, model: p.model };
  return drafts;
}

export function followedDrafts(drafts: Drafts, before: Drafts, next: Drafts): Drafts {
  const out: Drafts = { ...drafts };
  for (const [id, values] of Object.entries(next)) {
    const mine = drafts[id];
    if (!mine) {
      out[id] = values;
      continue;
    }
    const merged = { ...mine };
    for (const field of Object.keys(values) as Field[]) {
      if (before[id] && mine[field] === before[id][field]) merged[field] = values[field];
    }
    out[id] = merged;
  }
  return out;
}

export function ModelConfigView() {
  // Not loaded again after a break in the event stream: loading reads the
  // stored settings afresh, which would drop a provider test in flight.
  const { view, accept: setView } = useServiceView<ModelConfigViewState>('models.configLoad', 'models.configChanged', {
    reload: null,
  });
  const [drafts, setDrafts] = useState<Drafts>({});
  const [expanded, setExpanded] = useState<Record<string, boolean>>({});
  const [shown, setShown] = useState<Record<string, boolean>>({});
  // The fields start from the first view; afterwards they hold what is typed,
  // and follow a change made elsewhere (the settings page's key) only where
  // the user has not typed over the value they were showing.
  const shownValues = useRef<Drafts | null>(null);
  useEffect(() => {
    if (!view) return;
    const next = draftsOf(view);
    const before = shownValues.current;
    shownValues.current = next;
    setDrafts((d) => (before ? followedDrafts(d, before, next) : next));
  }, [view]);

  if (!view) return <div class="model-config" data-testid="model-config-loading" />;

  function edit(id: string, field: Field, value: string) {
    setDrafts((d) => ({ ...d, [id]: { ...d[id], [field]: value } }));
    invoke<ModelConfigViewState>('models.configUpdate', { provider: id, [field]: value }).then(setView);
  }

  function toggle(id: string) {
    setExpanded((e) => ({ ...e, [id]: !e[id] }));
  }

  async function finish() {
    const result = await invoke<{ navigate: string | null; view: ModelConfigViewState }>('models.configFinish');
    setView(result.view);
    if (result.navigate) navigate(result.navigate);
  }

  return (
    <div class="model-config" data-testid="model-config">
      <header class="model-config__header">
        <div class="model-config__icon">🤖</div>
        <h1 class="model-config__title">{t('modelConfig.title')}</h1>
        <p class="model-config__description">{t('modelConfig.description')}</p>
      </header>

      {view.showUnprotectedNotice && (
        <div class="model-config__notice" data-testid="model-config-unprotected" role="status">
          <span>{t('modelConfig.secretsUnprotected')}</span>
          <button
            type="button"
            class="model-config__notice-close"
            aria-label="✕"
            onClick={() => invoke<ModelConfigViewState>('models.configAckNotice').then(setView)}
          >
            ✕
          </button>
        </div>
      )}

      {view.saveError ? (
        <div class="model-config__notice" data-testid="model-config-save-error" role="alert">
          <span>{t('modelConfig.saveFailed', { reason: view.saveErrorInfo ? errorText(view.saveErrorInfo) : view.saveError })}</span>
        </div>
      ) : null}
      {view.keyError ? (
        <div class="model-config__notice" data-testid="model-config-key-error" role="alert">
          <span>{t('modelConfig.keyUnreadable', { reason: view.keyErrorInfo ? errorText(view.keyErrorInfo) : view.keyError })}</span>
        </div>
      ) : null}

      <div class="model-config__grid">
        {view.providers.map((p, index) => {
          const open = !!expanded[p.id];
          const draft = drafts[p.id] ?? { apiKey: p.apiKey, apiEndpoint: p.apiEndpoint, model: p.model };
          const keyShown = !!shown[p.id];
          return (
            <section
              key={p.id}
              class={`provider-card${open ? ' provider-card--open' : ''}`}
              style={{ animationDelay: `${index * 60}ms` }}
              data-testid={`provider-card-${p.id}`}
            >
              <div
                class="provider-card__header"
                role="button"
                tabIndex={0}
                aria-expanded={open}
                data-testid={`provider-header-${p.id}`}
                onClick={() => toggle(p.id)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') toggle(p.id);
                }}
              >
                <span class="provider-card__initial" style={{ background: p.color }}>
                  {p.initial}
                </span>
                <span class="provider-card__name">{t(p.nameKey)}</span>
                <span class={`status-dot ${p.dotClass}`} data-testid={`provider-dot-${p.id}`} />
                <span class="provider-card__status" data-testid={`provider-status-${p.id}`}>
                  {t(p.statusKey)}
                </span>
                {p.configured && <span class="provider-card__badge">✓</span>}
                <span class={`provider-card__arrow${open ? ' provider-card__arrow--open' : ''}`}>▶</span>
              </div>

              {open && (
                <div class="provider-card__body">
                  <p class="provider-card__help">{t('modelConfig.apiKeyHelp', { url: p.keyHelp })}</p>

                  <label class="provider-card__label">
                    {t('modelConfig.apiKey')}
                    <span class="provider-card__key-row">
                      <input
                        class="provider-card__input"
                        type={keyShown ? 'text' : 'password'}
                        value={draft.apiKey}
                        placeholder={t('modelConfig.apiKeyPlaceholder')}
                        autocomplete="off"
                        spellcheck={false}
                        data-testid={`provider-key-${p.id}`}
                        onInput={(e) => edit(p.id, 'apiKey', (e.target as HTMLInputElement).value)}
                      />
                      <button
                        type="button"
                        class="provider-card__eye"
                        title={keyShown ? 'Hide' : 'Show'}
                        data-testid={`provider-eye-${p.id}`}
                        onClick={() => setShown((s) => ({ ...s, [p.id]: !s[p.id] }))}
                      >
                        {keyShown ? '🙈' : '👁'}
                      </button>
                    </span>
                  </label>

                  <label class="provider-card__label">
                    {t('modelConfig.apiEndpoint')}
                    <input
                      class="provider-card__input"
                      type="text"
                      value={draft.apiEndpoint}
                      placeholder={t('modelConfig.apiEndpointPlaceholder')}
                      data-testid={`provider-endpoint-${p.id}`}
                      onInput={(e) => edit(p.id, 'apiEndpoint', (e.target as HTMLInputElement).value)}
                    />
                  </label>

                  <label class="provider-card__label">
                    {t('modelConfig.modelName')}
                    <input
                      class="provider-card__input"
                      type="text"
                      value={draft.model}
                      placeholder={t('modelConfig.modelPlaceholder')}
                      data-testid={`provider-model-${p.id}`}
                      onInput={(e) => edit(p.id, 'model', (e.target as HTMLInputElement).value)}
                    />
                  </label>

                  <div class="provider-card__actions">
                    <button
                      type="button"
                      class="provider-card__test"
                      disabled={!p.canTest}
                      data-testid={`provider-test-${p.id}`}
                      onClick={() =>
                        invoke<ModelConfigViewState>('models.configTest', { provider: p.id }).then(setView)
                      }
                    >
                      {p.testResult === 'testing' ? (
                        <>
                          <span class="provider-card__spinner">⟳</span> {t('modelConfig.testing')}
                        </>
                      ) : (
                        t('modelConfig.testConnection')
                      )}
                    </button>
                    {p.testResult === 'success' && (
                      <span class="provider-card__result provider-card__result--success">
                        {t('modelConfig.connectionSuccess')}
                      </span>
                    )}
                    {p.testResult === 'failed' && (
                      <span class="provider-card__result provider-card__result--failed">
                        {t('modelConfig.connectionFailed')}
                      </span>
                    )}
                  </div>
                </div>
              )}
            </section>
          );
        })}
        <LocalServerCard />
      </div>

      <footer class="model-config__footer">
        {!view.anyConfigured && (
          <span class="model-config__hint" data-testid="model-config-hint">
            {t('modelConfig.finishHint')}
          </span>
        )}
        <button
          type="button"
          class="model-config__finish"
          disabled={!view.anyConfigured}
          data-testid="model-config-finish"
          onClick={finish}
        >
          {t('modelConfig.finish')}
        </button>
      </footer>
    </div>
  );
}
