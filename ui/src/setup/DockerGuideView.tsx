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
  const skip = (
    <button data-testid="docker-skip" onClick={() => leave('docker.skip')}>
      {t('common.skip')}
    </button>
  );
  if (s.installed && s.running) {
    return (
      <div class="docker-step" data-testid="docker-running">
        <div class="docker-icon">✅</div>
        <h2>{t('dockerGuide.installedRunning')}</h2>
        <p data-testid="docker-version">
          {t('dockerGuide.version')}: {s.version}
        </p>
        <p class="docker-good">{t('dockerGuide.composeAvailable')}</p>
        <div class="docker-actions">
          <button class="docker-primary" data-testid="docker-containerize" onClick={() => act('docker.containerize')}>
            {t('dockerGuide.containerize')}
          </button>
          {skip}
        </div>
      </div>
    );
  }
  if (s.problem === 'noPermission') {
    return (
      <div class="docker-step" data-testid="docker-no-permission">
        <div class="docker-icon">🔒</div>
        <h2>{t('dockerGuide.noPermission')}</h2>
        <p class="docker-muted">{t('dockerGuide.noPermissionHint')}</p>
        <Copyable text={v.permissionFix} testid="docker-permission-fix" prefix="$ " />
        <div class="docker-actions">
          <button class="docker-primary" data-testid="docker-recheck" onClick={() => act('docker.recheck')}>
            {t('dockerGuide.recheck')}
          </button>
          {skip}
        </div>
      </div>
    );
  }
  if (s.problem === 'notRunning') {
    return (
      <div class="docker-step" data-testid="docker-not-running">
        <div class="docker-icon">⚠️</div>
        <h2>{t('dockerGuide.installedNotRunning')}</h2>
        <p class="docker-muted">{t('dockerGuide.notRunningHint')}</p>
        {v.startCommand ? (
          <div class="docker-command">
            <div class="docker-command-label">{t('dockerGuide.startDocker')}</div>
            <Copyable text={v.startCommand} testid="docker-start-command" prefix="$ " />
          </div>
        ) : null}
        <div class="docker-actions">
          <button class="docker-primary" data-testid="docker-recheck" onClick={() => act('docker.recheck')}>
            {t('dockerGuide.recheck')}
          </button>
          {skip}
        </div>
      </div>
    );
  }
  return (
    <div class="docker-step" data-testid="docker-not-installed">
      <div class="docker-icon">❌</div>
      <h2>{t('dockerGuide.notInstalled')}</h2>
      <p class="docker-muted">{t('dockerGuide.notInstalledHint')}</p>
      <div class="docker-actions">
        <button class="docker-primary" data-testid="docker-install" onClick={() => act('docker.showInstall')}>
          {t('dockerGuide.installNow')}
        </button>
        {skip}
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
