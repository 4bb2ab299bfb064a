import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { t } from '../i18n';
import { navigate } from '../app/navigation';
import { useServiceView } from '../app/serviceView';
import { copyText } from '../native';
import { buildArea, type DockerGuideViewState } from './dockerGuideTypes';
import './DockerGuideView.css';

// The container guide. The service holds the steps, the timers and the
// engine's answers; the page keeps only whether the management commands
// are unfolded.

function copy(text: string) {
  copyText(text).catch(() => {});
}

function act(command: string) {
  invoke(command).catch(() => {});
}

function leave(command: 'docker.skip' | 'docker.startUsing') {
  invoke<{ navigate: string }>(command).then(
    (r) => navigate(r.navigate),
    () => {},
  );
}

function Copyable(props: { text: string; testid: string; prefix?: string }) {
  return (
    <button class="docker-code" data-testid={props.testid} onClick={() => copy(props.text)}>
      <code>
        {props.prefix ?? ''}
        {props.text}
      </code>
      <span class="docker-copy">📋</span>
    </button>
  );
}

function Progress(props: { moving: boolean }) {
  return (
    <div class="docker-progress">
      <div class={`docker-progress-bar${props.moving ? ' docker-progress-bar--moving' : ''}`} />
    </div>
  );
}

function Step1({ v }: { v: DockerGuideViewState }) {
  if (v.detection !== 'done' || !v.status) {
    return (
      <div class="docker-step" data-testid="docker-detecting">
        <div class="docker-icon">🐳</div>
        <h2>{t('dockerGuide.detecting')}</h2>
        <Progress moving={v.detection === 'detecting'} />
        <p class="docker-muted">{t('dockerGuide.detectingHint')}</p>
      </div>
    );
  }
  const s = v.status;
  if (s.installed && s.running) {
    return (
      <Outcome
        testid="docker-running"
        icon="✅"
        title="dockerGuide.installedRunning"
        primary={{ testid: 'docker-containerize', label: 'dockerGuide.containerize', command: 'docker.containerize' }}
      >
        <p data-testid="docker-version">
          {t('dockerGuide.version')}: {s.version}
        </p>
        <p class="docker-good">{t('dockerGuide.composeAvailable')}</p>
      </Outcome>
    );
  }
  const recheck = { testid: 'docker-recheck', label: 'dockerGuide.recheck', command: 'docker.recheck' };
  if (s.problem === 'noPermission') {
    return (
      <Outcome testid="docker-no-permission" icon="🔒" title="dockerGuide.noPermission" primary={recheck}>
        <p class="docker-muted">{t('dockerGuide.noPermissionHint')}</p>
        <Copyable text={v.permissionFix} testid="docker-permission-fix" prefix="$ " />
      </Outcome>
    );
  }
  if (s.problem === 'notRunning') {
    return (
      <Outcome testid="docker-not-running" icon="⚠️" title="dockerGuide.installedNotRunning" primary={recheck}>
        <p class="docker-muted">{t('dockerGuide.notRunningHint')}</p>
        {v.startCommand ? (
          <div class="docker-command">
            <div class="docker-command-label">{t('dockerGuide.startDocker')}</div>
            <Copyable text={v.startCommand} testid="docker-start-command" prefix="$ " />
          </div>
        ) : null}
      </Outcome>
    );
  }
  return (
    <Outcome
      testid="docker-not-installed"
      icon="❌"
      title="dockerGuide.notInstalled"
      primary={{ testid: 'docker-install', label: 'dockerGuide.installNow', command: 'docker.showInstall' }}
    >
      <p class="docker-muted">{t('dockerGuide.notInstalledHint')}</p>
    </Outcome>
  );
}

// What detection found: its icon and title, what to know, the next step and
// a way to skip the guide.
function Outcome(props: {
  testid: string;
  icon: string;
  title: string;
  primary: { testid: string; label: string; command: string };
  children: ComponentChildren;
}) {
  return (
    <div class="docker-step" data-testid={props.testid}>
      <div class="docker-icon">{props.icon}</div>
      <h2>{t(props.title)}</h2>
      {props.children}
      <div class="docker-actions">
        <button class="docker-primary" data-testid={props.primary.testid} onClick={() => act(props.primary.command)}>
          {t(props.primary.label)}
        </button>
        <button data-testid="docker-skip" onClick={() => leave('docker.skip')}>
          {t('common.skip')}
        </button>
      </div>
    </div>
  );
}

function GuideStep(props: { icon: string; n: number; text: string }) {
  return (
    <li class="docker-guide-step">
      <span class="docker-guide-n">{props.n}</span>
      <span>{props.icon}</span>
      <span>{props.text}</span>
    </li>
  );
}

function Step2({ v }: { v: DockerGuideViewState }) {
  return (
    <div class="docker-step" data-testid="docker-install-guide">
      <div class="docker-icon">🐳</div>
      <h2>{t('dockerGuide.installTitle')}</h2>
      {v.os === 'mac' ? (
        <div class="docker-guide" data-testid="docker-guide-mac">
          <p>{t('dockerGuide.macGuide')}</p>
          <ol>
            <GuideStep n={1} icon="🍺" text={t('dockerGuide.macStep1')} />
            <GuideStep n={2} icon="⬇️" text={t('dockerGuide.macStep2')} />
            <GuideStep n={3} icon="🚀" text={t('dockerGuide.macStep3')} />
          </ol>
          <Copyable text={v.installCommand} testid="docker-install-command" />
          <span class="docker-muted">{t('dockerGuide.clickCopy')}</span>
          <p>
            {t('dockerGuide.orDownload')}{' '}
            <a href={v.links.mac} target="_blank" rel="noopener noreferrer">
              {t('dockerGuide.officialSite')}
            </a>
          </p>
        </div>
      ) : v.os === 'windows' ? (
        <div class="docker-guide" data-testid="docker-guide-windows">
          <p>{t('dockerGuide.windowsGuide')}</p>
          <a class="docker-link" href={v.links.windows} target="_blank" rel="noopener noreferrer">
            ⬇️ {t('dockerGuide.downloadDockerDesktop')}
          </a>
        </div>
      ) : v.os === 'linux' ? (
        <div class="docker-guide" data-testid="docker-guide-linux">
          <p>{t('dockerGuide.linuxGuide')}</p>
          <ol>
            <GuideStep n={1} icon="📦" text={t('dockerGuide.linuxStep1')} />
            <GuideStep n={2} icon="▶️" text={t('dockerGuide.linuxStep2')} />
            <GuideStep n={3} icon="✅" text={t('dockerGuide.linuxStep3')} />
          </ol>
          <a class="docker-link" href={v.links.linux} target="_blank" rel="noopener noreferrer">
            🔗 {t('dockerGuide.linuxDocs')}
          </a>
        </div>
      ) : (
        <div class="docker-guide" data-testid="docker-guide-unknown">
          <p>{t('dockerGuide.unknownOS')}</p>
          <a class="docker-link" href={v.links.site} target="_blank" rel="noopener noreferrer">
            🌐 {t('dockerGuide.visitDockerSite')}
          </a>
        </div>
      )}
      <div class="docker-actions">
        <button class="docker-primary" data-testid="docker-iam-done" onClick={() => act('docker.recheck')}>
          {t('dockerGuide.iamDone')}
        </button>
        <button data-testid="docker-skip" onClick={() => leave('docker.skip')}>
          {t('common.skip')}
        </button>
      </div>
    </div>
  );
}

function Step3({ v }: { v: DockerGuideViewState }) {
  const [manage, setManage] = useState(false);
  const area = buildArea(v);
  const c = v.container;
  return (
    <div class="docker-step" data-testid="docker-containerize-step">
      <div class="docker-icon">📦</div>
      <h2>{t('dockerGuide.containerizeTitle')}</h2>
      <p class="docker-muted">{t('dockerGuide.containerizeDesc')}</p>
      <div class="docker-build" data-testid={`docker-build-${area}`}>
        {area === 'ready' ? (
          <>
            <div class="docker-icon">🏗️</div>
            <p>{t('dockerGuide.buildReady')}</p>
            <div class="docker-actions">
              <button class="docker-primary" data-testid="docker-build" onClick={() => act('docker.build')}>
                {t('dockerGuide.buildNow')}
              </button>
              <button data-testid="docker-view-commands" onClick={() => act('docker.toggleCommands')}>
                {t('dockerGuide.viewCommands')}
              </button>
            </div>
          </>
        ) : area === 'building' ? (
          <>
            <div class="docker-icon docker-spin">🔄</div>
            <p>{t('dockerGuide.building')}</p>
            <Progress moving />
            <p class="docker-muted">{t('dockerGuide.buildingHint')}</p>
          </>
        ) : area === 'checking' ? (
          <>
            <div class="docker-icon docker-spin">🔍</div>
            <p>{t('dockerGuide.checkingBuild')}</p>
            <Progress moving />
          </>
        ) : area === 'built' ? (
          <>
            <div class="docker-icon">✅</div>
            <p class="docker-good">{t('dockerGuide.containerBuilt')}</p>
            <div class="docker-rows">
              <div class="docker-row">
                <span>{t('dockerGuide.imageName')}</span>
                <code>{v.imageTag}</code>
              </div>
              {v.image?.size ? (
                <div class="docker-row">
                  <span>{t('dockerGuide.imageSize')}</span>
                  <span data-testid="docker-image-size">{v.image.size}</span>
                </div>
              ) : null}
              {c ? (
                <>
                  <div class="docker-row">
                    <span>{t('dockerGuide.containerStatus')}</span>
                    <span
                      data-testid="docker-container-status"
                      class={c.state === 'running' ? 'docker-good' : 'docker-warn'}
                    >
                      {c.status}
                    </span>
                  </div>
                  <div class="docker-row">
                    <span>{t('dockerGuide.ports')}</span>
                    <span data-testid="docker-container-ports">{c.ports}</span>
                  </div>
                </>
              ) : null}
            </div>
            <button class="docker-access" data-testid="docker-access" onClick={() => copy(v.accessUrl)}>
              <span>{t('dockerGuide.appUrl')}</span>
              <code>{v.accessUrl}</code>
              <span class="docker-muted">{t('dockerGuide.clickCopy')}</span>
            </button>
            <button data-testid="docker-manage" onClick={() => setManage(!manage)}>
              {manage ? t('dockerGuide.hideCommands') : t('dockerGuide.manageContainer')}
            </button>
            {manage ? (
              <div class="docker-commands" data-testid="docker-management-commands">
                {v.managementCommands.map((m) => (
                  <Copyable key={m.id} text={m.command} testid={`docker-manage-${m.id}`} />
                ))}
              </div>
            ) : null}
          </>
        ) : area === 'error' ? (
          <>
            <div class="docker-icon">❌</div>
            <p class="docker-error">{t(v.message || 'dockerGuide.buildError')}</p>
            <div class="docker-actions">
              <button class="docker-primary" data-testid="docker-retry" onClick={() => act('docker.build')}>
                {t('common.retry')}
              </button>
              <button data-testid="docker-view-commands" onClick={() => act('docker.toggleCommands')}>
                {t('dockerGuide.viewCommands')}
              </button>
            </div>
          </>
        ) : null}
      </div>
      {v.build === 'idle' && v.message ? (
        <p class="docker-error" data-testid="docker-message">
          {t(v.message)}
        </p>
      ) : null}
      <button data-testid="docker-toggle-commands" onClick={() => act('docker.toggleCommands')}>
        {v.showCommands ? t('dockerGuide.hideCommands') : t('dockerGuide.viewCommands')}
      </button>
      {v.showCommands ? (
        <div class="docker-commands" data-testid="docker-setup-commands">
          {v.setupCommands.map((m, i) => (
            <div class="docker-command" key={m.command}>
              <div class="docker-command-label">{m.label}</div>
              <Copyable text={m.command} testid={`docker-setup-${i}`} prefix="$ " />
            </div>
          ))}
          <p class="docker-muted">{t('dockerGuide.buildScriptNote')}</p>
        </div>
      ) : null}
      <div class="docker-actions">
        <button class="docker-primary" data-testid="docker-start-using" onClick={() => leave('docker.startUsing')}>
          {t('dockerGuide.startUsing')}
        </button>
        <button data-testid="docker-recheck" onClick={() => act('docker.recheck')}>
          {t('dockerGuide.recheck')}
        </button>
      </div>
    </div>
  );
}

export function DockerGuideView() {
  const { view } = useServiceView<DockerGuideViewState>('docker.guideOpen', 'docker.guideChanged', {
    reload: 'docker.guideView',
  });
  // The guide's waits and queries end with the page.
  useEffect(() => () => act('docker.guideClose'), []);
  if (!view) return <div class="docker-guide-page" data-testid="docker-guide-loading" />;
  return (
    <div class="docker-guide-page" data-testid="docker-guide">
      <div class="docker-fade" key={view.step} data-testid={`docker-step-${view.step}`}>
        {view.step === 1 ? <Step1 v={view} /> : view.step === 2 ? <Step2 v={view} /> : <Step3 v={view} />}
      </div>
    </div>
  );
}
