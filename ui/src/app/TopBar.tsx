import { useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { errorText, t, locale } from '../i18n';
import { chooseLanguage } from './appState';
import { navigate, router } from './navigation';
import { pathOf } from './routes';
import { useServiceView } from './serviceView';
import { PAGE_BUTTONS, isActive, languageButton, modeButton, officeSwitch } from './bars';

interface ModelOptionView {
  id: string;
  name: string;
  provider: string;
  // False when the provider has no tested key (picking it sends nothing).
  configured: boolean;
}

interface ModelChoiceView {
  revision: number;
  model: string;
  options: ModelOptionView[];
  // The models of a local server on this machine, when one answers.
  localModels: ModelOptionView[];
}

function optionLabel(o: ModelOptionView): string {
  const label = `${o.name} · ${o.provider}`;
  return o.configured ? label : `${label} (${t('modelConfig.statusNotConfigured')})`;
}

interface ConnectModeView {
  revision: number;
  mode: string;
}

// The strip above the pages: title, page buttons, model choice, the
// office/classic switch, the connection mode and the language. The model
// and the mode are the services' state; the bar draws them and forwards clicks.
export function TopBar() {
  const path = pathOf(router.current.value ?? '/');
  const models = useServiceView<ModelChoiceView>('models.modelChoice', 'models.clientChanged');
  const mode = useServiceView<ConnectModeView>('models.connectMode', 'models.connectModeChanged');
  const [failure, setFailure] = useState('');
  const language = languageButton(locale.value);
  const sw = officeSwitch(path);
  const conn = modeButton(mode.view?.mode ?? 'local');

  function report(e: unknown) {
    setFailure(errorText(e));
  }

  function pickModel(id: string) {
    setFailure('');
    invoke<ModelChoiceView>('models.selectModel', { model: id }).then(models.accept, (e) => {
      report(e);
      // Redraw from the service's state so the drop-down shows what is in effect.
      invoke<ModelChoiceView>('models.modelChoice').then((v) => models.accept({ ...v }));
    });
  }

  function toggleMode() {
    setFailure('');
    invoke<ConnectModeView>('models.setConnectMode', { mode: conn.next }).then(mode.accept, report);
  }

  // Opening the drop-down looks for the local server again, so its models
  // come and go without a restart.
  function checkLocal() {
    invoke<ModelChoiceView>('models.checkLocalModels').then(models.accept, () => {});
  }

  const all = [...(models.view?.options ?? []), ...(models.view?.localModels ?? [])];
  const known = all.some((o) => o.id === models.view?.model);

  return (
    <header class="top-bar" data-testid="top-bar">
      <span class="top-bar__title">{t('app.title')}</span>
      <nav class="top-bar__nav">
        {PAGE_BUTTONS.map((b) => {
          const active = isActive(path, b.target);
          return (
            <button
              type="button"
              key={b.target}
              class={`top-bar__page${active ? ' top-bar__page--active' : ''}`}
              aria-current={active ? 'page' : undefined}
              data-testid={`nav-${b.target.slice(1)}`}
              onClick={() => navigate(b.target)}
            >
              {t(b.key)}
            </button>
          );
        })}
      </nav>
      <div class="top-bar__tools">
        {failure && (
          <span class="top-bar__failure" role="alert" data-testid="top-bar-failure" title={failure}>
            ⚠️
          </span>
        )}
        <select
          class="top-bar__model"
          title={t('nav.model')}
          data-testid="model-select"
          value={known ? models.view!.model : ''}
          onChange={(e) => pickModel((e.target as HTMLSelectElement).value)}
          onFocus={checkLocal}
        >
          {!known && <option value="" disabled hidden />}
          {models.view?.options.map((o) => (
            <option key={o.id} value={o.id} data-configured={String(o.configured)}>
              {optionLabel(o)}
            </option>
          ))}
          {(models.view?.localModels.length ?? 0) > 0 && (
            <optgroup label={t('nav.localModels')} data-testid="model-select-local">
              {models.view!.localModels.map((o) => (
                <option key={o.id} value={o.id} data-configured="true">
                  {optionLabel(o)}
                </option>
              ))}
            </optgroup>
          )}
        </select>
        <button
          type="button"
          class={`top-bar__button${sw.highlighted ? ' top-bar__button--highlighted' : ''}`}
          title={t(sw.key)}
          data-testid="office-switch"
          onClick={() => navigate(sw.target)}
        >
          {sw.icon} {t(sw.key)}
        </button>
        <button
          type="button"
          class={`top-bar__button${conn.gateway ? ' top-bar__button--gateway' : ''}`}
          title={t(conn.key)}
          data-testid="connect-mode"
          data-mode={mode.view?.mode ?? ''}
          disabled={!mode.view}
          onClick={toggleMode}
        >
          {conn.icon} {t(conn.key)}
        </button>
        <button
          type="button"
          class="top-bar__language"
          title={t('nav.language')}
          data-testid="language-toggle"
          onClick={() => chooseLanguage(language.next)}
        >
          {language.label}
        </button>
      </div>
    </header>
  );
}
