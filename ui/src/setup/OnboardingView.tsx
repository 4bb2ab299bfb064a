import { Fragment } from 'preact';
import { useState } from 'preact/hooks';
import { invoke, type BridgeError } from '../bridge';
import { navigate } from '../app/navigation';
import { onboardingMarker, refreshOnboardingMarker } from '../app/session';
import { useServiceView } from '../app/serviceView';
import { barPercent, type QueueItemResult } from './installProgress';
import {
  dotClass,
  installComponentLabel,
  lineFilled,
  memoryText,
  phaseIcon,
  phaseLabel,
  planActionText,
  planTotalText,
  softwareIcon,
  STEP_LABELS,
  toolName,
  type OnboardingState,
} from './onboarding';
import './OnboardingView.css';

type Call = (cmd: string, args?: Record<string, unknown>) => Promise<OnboardingState | null>;

// The first-run page. The onboarding service holds the flow and its state;
// the page draws the current step and forwards the user's choices. Its texts
// are fixed Chinese by design, not catalog entries.
export function OnboardingView() {
  const { view, accept } = useServiceView<OnboardingState>('onboarding.open', 'onboarding.changed', {
    reload: 'onboarding.state',
  });
  const [failure, setFailure] = useState<string | null>(null);

  if (!view) return <div class="onboarding-page" data-testid="onboarding-loading" />;

  const call: Call = async (cmd, args = {}) => {
    setFailure(null);
    try {
      const next = await invoke<OnboardingState>(cmd, args);
      accept(next);
      return next;
    } catch (e) {
      setFailure((e as BridgeError).message);
      return null;
    }
  };
  // Leaving: the marker the gate reads comes with the answer.
  const leave = async (cmd: string) => {
    const next = await call(cmd);
    if (!next) return;
    if (typeof next.onboardingMarker === 'string') onboardingMarker.value = next.onboardingMarker;
    else await refreshOnboardingMarker();
    navigate('/office');
  };

  const current = view.stepIndex;
  return (
    <div class="onboarding-page" data-testid="onboarding-page" data-step={view.currentStep}>
      <div class="onboarding-glow" />
      <header class="onboarding-steps">
        {STEP_LABELS.map((label, i) => (
          <Fragment key={label}>
            {i > 0 && (
              <div
                class={`onboarding-line${lineFilled(i, current) ? ' onboarding-line--filled' : ''}`}
                data-testid={`onboarding-line-${i}`}
              />
            )}
            <div class={dotClass(i, current)} data-testid={`onboarding-dot-${i}`}>
              <span class="onboarding-dot__number">{i + 1}</span>
              <span class="onboarding-dot__label">{label}</span>
            </div>
          </Fragment>
        ))}
      </header>

      <main class="onboarding-card">
        {view.currentStep === 'welcome' && <Welcome call={call} leave={leave} />}
        {view.currentStep === 'detection' && <Detection view={view} call={call} />}
        {view.currentStep === 'profile' && <Profile view={view} call={call} />}
        {view.currentStep === 'installation' && <Installation view={view} call={call} />}
        {view.currentStep === 'complete' && <Complete view={view} leave={leave} />}
        {failure && (
          <p class="onboarding-banner" data-testid="onboarding-failure">
            ⚠️ {failure}
          </p>
        )}
      </main>

      <footer class="onboarding-footer">
        <div class="onboarding-bar">
          <div class="onboarding-bar__fill" style={{ width: `${view.overallProgress}%` }} />
        </div>
        <span data-testid="onboarding-overall">总体进度 {view.overallProgress}%</span>
      </footer>
    </div>
  );
}

function Welcome({ call, leave }: { call: Call; leave: (cmd: string) => Promise<void> }) {
  const [busy, setBusy] = useState(false);
  return (
    <section class="onboarding-step" data-testid="onboarding-welcome">
      <div class="onboarding-step__icon">🚀</div>
      <h1 class="onboarding-step__title">Orlinde</h1>
      <p class="onboarding-step__subtitle">正在为你配置专属 AI 团队</p>
      <p class="onboarding-step__text">我们将检测你的系统环境，了解你的工作习惯并安装必要的组件， 以获得最佳使用体验。</p>
      <div class="onboarding-actions">
        <button type="button" class="onboarding-primary" data-testid="onboarding-start" onClick={() => call('onboarding.start')}>
          开始配置
        </button>
        <button
          type="button"
          class="button button--link"
          data-testid="skip-onboarding"
          disabled={busy}
          onClick={async () => {
            setBusy(true);
            await leave('onboarding.skipAll');
            setBusy(false);
          }}
        >
          跳过引导，直接使用
        </button>
      </div>
    </section>
  );
}

function Bar({ percent, testid }: { percent: number; testid: string }) {
  return (
    <div class="onboarding-bar" data-testid={testid} data-percent={percent}>
      <div class="onboarding-bar__fill" style={{ width: `${percent}%` }} />
    </div>
  );
}

function Detection({ view, call }: { view: OnboardingState; call: Call }) {
  const d = view.detection;
  const hw = d.hardware;
  return (
    <section class="onboarding-step" data-testid="onboarding-detection">
      <div class="onboarding-step__icon">🔍</div>
      <h2 class="onboarding-step__title">系统环境检测</h2>
      <p class="onboarding-step__text">正在检测你的系统配置和软件环境…</p>
      <div class="onboarding-progress">
        <Bar percent={d.progress} testid="detection-bar" />
        <span data-testid="detection-message">{d.message}</span>
      </div>
      {hw && (
        <dl class="onboarding-rows" data-testid="detection-hardware">
          <dt>CPU</dt>
          <dd data-testid="detection-cpu">{hw.cpuArch}</dd>
          <dt>内存</dt>
          <dd data-testid="detection-memory">{memoryText(hw.memoryGB)}</dd>
          <dt>系统</dt>
          <dd data-testid="detection-os">
            {hw.platform} {hw.osVersion}
          </dd>
        </dl>
      )}
      {d.software.length > 0 && (
        <ul class="onboarding-list" data-testid="detection-software">
          {d.software.map((s) => (
            <li key={s.name} data-testid={`detection-tool-${s.name}`}>
              <span>{softwareIcon(s.status)}</span> <span class="onboarding-list__name">{s.name}</span>{' '}
              <span class="onboarding-list__meta">{s.detectedVersion}</span>
            </li>
          ))}
        </ul>
      )}
      {d.error && (
        <p class="onboarding-banner" data-testid="detection-error">
          ⚠️ {d.error}
        </p>
      )}
      {!d.running && (
        <div class="onboarding-actions">
          {d.error && (
            <button type="button" class="onboarding-primary" data-testid="detection-retry" onClick={() => call('onboarding.retryDetection')}>
              重试
            </button>
          )}
          <button type="button" class="button" data-testid="detection-skip" onClick={() => call('onboarding.skipDetection')}>
            跳过检测
          </button>
        </div>
      )}
    </section>
  );
}

function Profile({ view, call }: { view: OnboardingState; call: Call }) {
  const p = view.profileScan;
  // The field starts at the service's folder; what the user types is the page's own.
  const [folder, setFolder] = useState(p.scanDir);
  const profile = p.profile;
  const showProgress = p.authorized && (p.scanning || p.progress !== null);
  const authorize = () => call('onboarding.authorizeScan', { folder });
  return (
    <section class="onboarding-step" data-testid="onboarding-profile">
      <div class="onboarding-step__icon">🧬</div>
      <h2 class="onboarding-step__title">用户画像分析</h2>
      {(!p.authorized || (p.error && !p.scanning)) && (
        <>
          {!p.authorized && (
            <p class="onboarding-step__text">
              为了提供更精准的建议，Orlinde 将扫描你的工作目录。<strong>所有分析在本地完成，不会上传任何数据。</strong>
            </p>
          )}
          <label class="onboarding-field">
            <span>扫描目录：</span>
            <input
              type="text"
              data-testid="scan-dir"
              placeholder="输入工作目录路径"
              value={folder}
              onInput={(e) => setFolder((e.target as HTMLInputElement).value)}
            />
          </label>
          {!p.authorized && (
            <div class="onboarding-actions">
              <button
                type="button"
                class="onboarding-primary"
                data-testid="scan-authorize"
                disabled={folder.length === 0}
                onClick={authorize}
              >
                授权并开始扫描
              </button>
              <button type="button" class="button" data-testid="scan-skip" onClick={() => call('onboarding.skipProfile')}>
                跳过
              </button>
            </div>
          )}
        </>
      )}
      {showProgress && (
        <div class="onboarding-progress">
          <Bar percent={p.progress?.percent ?? 0} testid="scan-bar" />
          <span data-testid="scan-message">{p.progress?.message || '分析中…'}</span>
        </div>
      )}
      {profile && (
        <>
          <dl class="onboarding-rows" data-testid="scan-profile">
            <dt>行业</dt>
            <dd data-testid="scan-industry">{profile.industry}</dd>
            <dt>角色</dt>
            <dd data-testid="scan-role">{profile.role}</dd>
            <dt>技术栈</dt>
            <dd data-testid="scan-tech">{profile.techStack.join(', ')}</dd>
            {profile.recommendedSkills.length > 0 && (
              <>
                <dt>推荐技能</dt>
                <dd>
                  {profile.recommendedSkills.map((s) => (
                    <span key={s.id} class="onboarding-tag" data-testid="scan-skill">
                      {s.name}
                    </span>
                  ))}
                </dd>
              </>
            )}
          </dl>
          <p class="onboarding-step__hint">已根据你的工作目录自动分析，继续安装即可使用。</p>
        </>
      )}
      {p.error && !p.scanning && (
        <>
          <p class="onboarding-banner" data-testid="scan-error">
            ⚠️ {p.error}
          </p>
          <div class="onboarding-actions">
            <button type="button" class="onboarding-primary" data-testid="scan-retry" disabled={folder.length === 0} onClick={authorize}>
              重试
            </button>
            <button type="button" class="button" data-testid="scan-skip-after-error" onClick={() => call('onboarding.skipProfile')}>
              跳过画像分析
            </button>
          </div>
        </>
      )}
    </section>
  );
}

function ResultRows({ results, onRetry }: { results: QueueItemResult[]; onRetry: (name: string) => void }) {
  if (results.length === 0) return null;
  return (
    <ul class="onboarding-list" data-testid="onboarding-results">
      {results.map((r) => (
        <li key={r.name} data-testid={`onboarding-result-${r.name}`}>
          <span>{r.success ? '✅' : '❌'}</span> <span class="onboarding-list__name">{toolName(r.name)}</span>{' '}
          <span class="onboarding-list__meta">{r.alreadyInstalled ? '已安装' : r.version}</span>
          {!r.success && (
            <>
              {r.error && <span class="onboarding-list__error">{r.error}</span>}
              <button type="button" class="button" data-testid={`onboarding-retry-${r.name}`} onClick={() => onRetry(r.name)}>
                重试
              </button>
            </>
          )}
        </li>
      ))}
    </ul>
  );
}

function useRetry(): [string | null, (name: string) => void] {
  const [error, setError] = useState<string | null>(null);
  const retry = (component: string) => {
    setError(null);
    invoke('setup.retry', { component }).catch((e: BridgeError) => setError(e.message));
  };
  return [error, retry];
}

function Installation({ view, call }: { view: OnboardingState; call: Call }) {
  const install = view.install;
  const plan = view.plan.value;
  const [retryError, retry] = useRetry();
  return (
    <section class="onboarding-step" data-testid="onboarding-installation">
      <div class="onboarding-step__icon">⚡</div>
      <h2 class="onboarding-step__title">安装组件</h2>
      <p class="onboarding-step__text">正在安装必要的运行环境和 Agent 组件…</p>
      {!install.started && (
        <div class="onboarding-plan" data-testid="install-plan">
          {view.plan.loading && <p class="onboarding-step__hint">正在检查需要安装的组件…</p>}
          {view.plan.error && <p class="onboarding-step__hint">{view.plan.error}</p>}
          {plan && (
            <>
              <ul class="onboarding-list">
                {plan.rows.map((r) => (
                  <li key={r.name} data-testid={`install-plan-${r.name}`}>
                    <span class="onboarding-list__name">{toolName(r.name)}</span>{' '}
                    <span class="onboarding-list__meta">{r.version}</span> <span>{planActionText(r)}</span>
                  </li>
                ))}
              </ul>
              <p class="onboarding-step__hint" data-testid="install-plan-total">
                {planTotalText(plan)}
              </p>
            </>
          )}
        </div>
      )}
      <div class="onboarding-progress">
        <Bar percent={barPercent(install.percent)} testid="onboarding-install-bar" />
        <span data-testid="onboarding-install-message">{install.message || '准备中…'}</span>
      </div>
      {install.currentComponent && (
        <p class="onboarding-phase" data-testid="onboarding-install-phase">
          {phaseIcon(install.phase)} {installComponentLabel(install.currentComponent)} {phaseLabel(install.phase)}
        </p>
      )}
      <ResultRows results={install.results} onRetry={retry} />
      {(view.installation.error || retryError) && (
        <p class="onboarding-banner" data-testid="install-error">
          ⚠️ {view.installation.error ?? retryError}
        </p>
      )}
      {view.installation.canSkip && (
        <div class="onboarding-actions">
          {view.installation.canStart && (
            <button type="button" class="onboarding-primary" data-testid="install-start" onClick={() => call('onboarding.install')}>
              开始安装
            </button>
          )}
          <button type="button" class="button" data-testid="install-skip" onClick={() => call('onboarding.skipInstallation')}>
            跳过安装
          </button>
        </div>
      )}
    </section>
  );
}

function Complete({ view, leave }: { view: OnboardingState; leave: (cmd: string) => Promise<void> }) {
  const summary = view.install.summary;
  const [retryError, retry] = useRetry();
  const failed = view.install.results.filter((r) => !r.success);
  return (
    <section class="onboarding-step" data-testid="onboarding-complete">
      <div class="onboarding-step__icon">🎉</div>
      <h2 class="onboarding-step__title">配置完成！</h2>
      <p class="onboarding-step__text">Orlinde 已准备好为你服务。你可以立即开始与 AI 团队协作。</p>
      {summary && (
        <div class="onboarding-summary" data-testid="complete-summary">
          <div>
            <strong data-testid="complete-succeeded">{summary.succeeded}</strong> 组件已安装
          </div>
          <div>
            <strong data-testid="complete-skipped">{summary.skipped}</strong> 已跳过
          </div>
          {summary.failed > 0 && (
            <div class="onboarding-summary__failed">
              <strong data-testid="complete-failed">{summary.failed}</strong> 失败
            </div>
          )}
        </div>
      )}
      {failed.length > 0 && <ResultRows results={failed} onRetry={retry} />}
      {retryError && (
        <p class="onboarding-banner" data-testid="install-error">
          ⚠️ {retryError}
        </p>
      )}
      <div class="onboarding-actions">
        <button type="button" class="onboarding-primary" data-testid="onboarding-enter" onClick={() => leave('onboarding.complete')}>
          进入 Orlinde
        </button>
      </div>
    </section>
  );
}
