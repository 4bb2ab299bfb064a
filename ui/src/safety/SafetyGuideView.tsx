import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { errorText, t } from '../i18n';
import { navigate, router } from '../app/navigation';
import { splitPath } from '../app/routes';
import { chooseFolder } from '../native';
import {
  afterConfirm,
  confirmArgs,
  effectiveFileAccess,
  FILE_OPTIONS,
  LEVEL_CARDS,
  NETWORK_OPTIONS,
  type Choice,
  type Level,
} from './safetyGuide';
import './SafetyGuideView.css';

// The two-step safety guide. The stored level is not read to preselect a
// card and nothing is written until "确认", which applies the whole choice
// in one call.
export function SafetyGuideView() {
  const [step, setStep] = useState<1 | 2>(1);
  const [choice, setChoice] = useState<Choice>({ level: 'standard', fileAccess: 'project', networkAccess: 'api' });
  const [panelOpen, setPanelOpen] = useState(false);
  const [storedFolder, setStoredFolder] = useState('');
  const [folder, setFolder] = useState<string | null>(null); // set once the user changes it
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    invoke<{ projectDirectory?: string }>('safety.config').then(
      (c) => setStoredFolder(c.projectDirectory ?? ''),
      () => {},
    );
  }, []);

  function select(level: Level) {
    setChoice((c) => ({ ...c, level }));
    setPanelOpen(level === 'custom');
  }

  async function changeFolder() {
    const picked = await chooseFolder(t('safety.custom.fileAccessProject'), folder ?? storedFolder);
    if (picked) setFolder(picked);
  }

  function confirm() {
    if (busy) return;
    setBusy(true);
    setError('');
    invoke('safety.confirmChoice', confirmArgs(choice, folder)).then(
      () => navigate(afterConfirm(splitPath(router.current.value ?? '').query)),
      (e) => {
        setError(errorText(e));
        setBusy(false);
      },
    );
  }

  const showFolder = effectiveFileAccess(choice) === 'project';
  return (
    <div class="safety-guide" data-testid="safety-guide">
      {step === 1 ? (
        <div class="safety-step" key="1" data-testid="safety-step-1">
          <div class="safety-icon">🛡️</div>
          <h1>{t('safety.welcome.title')}</h1>
          <p class="safety-muted">{t('safety.welcome.description')}</p>
          <div class="safety-actions">
            <button class="safety-primary" data-testid="safety-next" onClick={() => setStep(2)}>
              {t('common.next')}
            </button>
          </div>
        </div>
      ) : (
        <div class="safety-step" key="2" data-testid="safety-step-2">
          <h1>{t('safety.select.title')}</h1>
          <div class="safety-cards">
            {LEVEL_CARDS.map((card) => (
              <button
                key={card.id}
                class={`safety-card${choice.level === card.id ? ' safety-card--selected' : ''}`}
                data-testid={`safety-card-${card.id}`}
                aria-pressed={choice.level === card.id}
                onClick={() => select(card.id)}
              >
                <span class="safety-card-icon">{card.icon}</span>
                <span class="safety-card-label">{t(`safety.levels.${card.id}`)}</span>
                <span class="safety-card-desc">{t(`safety.descriptions.${card.id}`)}</span>
              </button>
            ))}
          </div>
          {panelOpen ? (
            <div class="safety-panel" data-testid="safety-custom-panel">
              <OptionRow
                label={t('safety.custom.fileAccess')}
                name="file"
                options={FILE_OPTIONS}
                value={choice.fileAccess}
                onPick={(v) => setChoice((c) => ({ ...c, fileAccess: v }))}
              />
              <OptionRow
                label={t('safety.custom.networkAccess')}
                name="net"
                options={NETWORK_OPTIONS}
                value={choice.networkAccess}
                onPick={(v) => setChoice((c) => ({ ...c, networkAccess: v }))}
              />
            </div>
          ) : null}
          {showFolder ? (
            <div class="safety-folder" data-testid="safety-project">
              <span class="safety-muted">{t('safety.custom.fileAccessProject')}</span>
              <code data-testid="safety-project-dir">{folder ?? storedFolder}</code>
              <button data-testid="safety-project-change" onClick={changeFolder}>
                {t('common.edit')}
              </button>
            </div>
          ) : null}
          {error ? (
            <div class="safety-error" data-testid="safety-error">
              {error}
            </div>
          ) : null}
          <div class="safety-actions">
            <button data-testid="safety-back" onClick={() => setStep(1)}>
              {t('common.back')}
            </button>
            <button class="safety-primary" data-testid="safety-confirm" disabled={busy} onClick={confirm}>
              {t('common.confirm')}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

function OptionRow<V extends string>(props: {
  label: string;
  name: string;
  options: readonly { value: V; key: string }[];
  value: V;
  onPick: (value: V) => void;
}) {
  return (
    <div class="safety-option-row">
      <span class="safety-option-label">{props.label}</span>
      <div class="safety-options" role="radiogroup">
        {props.options.map((o) => (
          <button
            key={o.value}
            role="radio"
            aria-checked={props.value === o.value}
            class={`safety-option${props.value === o.value ? ' safety-option--selected' : ''}`}
            data-testid={`safety-${props.name}-${o.value}`}
            onClick={() => props.onPick(o.value)}
          >
            {t(o.key)}
          </button>
        ))}
      </div>
    </div>
  );
}
