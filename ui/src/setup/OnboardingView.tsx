import { useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { errorText } from '../i18n';
import { navigate } from '../app/navigation';
import { onboardingMarker, refreshOnboardingMarker } from '../app/session';
import { t } from '../i18n';

// First-run page, welcome step only for now. Its texts are fixed Chinese by
// design, not catalog entries.
export function OnboardingView() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  async function skipAll() {
    setBusy(true);
    setError(null);
    try {
      const result = await invoke<{ onboardingMarker?: unknown } | null>('onboarding.skipAll');
      if (result && typeof result.onboardingMarker === 'string') {
        onboardingMarker.value = result.onboardingMarker;
      } else {
        await refreshOnboardingMarker();
      }
      navigate('/office');
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  // Starts the tool installation (or joins the one running); its progress
  // shows in the installation widget.
  async function startInstall() {
    setError(null);
    try {
      await invoke('setup.install');
    } catch (err) {
      setError(errorText(err));
    }
  }

  return (
    <div class="onboarding">
      <div class="onboarding__card">
        <div class="onboarding__icon">🚀</div>
        <h1 class="onboarding__title">Orlinde</h1>
        <p class="onboarding__subtitle">正在为你配置专属 AI 团队</p>
        <p class="onboarding__text">我们将检测你的系统环境，了解你的工作习惯并安装必要的组件， 以获得最佳使用体验。</p>
        {error && <p class="onboarding__error">⚠️ {error}</p>}
        <div class="onboarding__actions">
          <button type="button" class="button" data-testid="start-install" onClick={startInstall}>
            {t('setup.startInstall')}
          </button>
          <button
            type="button"
            class="button button--link"
            data-testid="skip-onboarding"
            disabled={busy}
            onClick={skipAll}
          >
            跳过引导，直接使用
          </button>
        </div>
      </div>
    </div>
  );
}
