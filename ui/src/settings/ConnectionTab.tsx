import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { t } from '../i18n';
import { useServiceView } from '../app/serviceView';
import { useGatewayView } from './gatewayView';
import { flowText } from './format';

interface ModeView {
  revision: number;
  mode: 'local' | 'gateway';
}

export function ConnectionTab() {
  const mode = useServiceView<ModeView>('models.connectMode', 'models.connectModeChanged');
  const [gateway, setGateway] = useGatewayView();
  const [url, setUrl] = useState<string | null>(null);
  // The downgrade notice is for a downgrade that happens while the page is open.
  const downgradedAtOpen = useRef<boolean | null>(null);
  useEffect(() => {
    if (gateway && downgradedAtOpen.current === null) downgradedAtOpen.current = gateway.isAutoDowngraded;
    if (gateway && url === null) setUrl(gateway.gatewayUrl);
  }, [gateway]);

  const current = mode.view?.mode ?? 'local';
  function choose(next: 'local' | 'gateway') {
    invoke<ModeView>('models.setConnectMode', { mode: next }).then(mode.accept, () => {});
  }
  const field = (url ?? '').trim();
  const testing = gateway?.test.status === 'busy';
  return (
    <div class="settings-tab-body">
      <div class="settings-section">
        <h3>{t('gateway.title')}</h3>
        <label>{t('gateway.modeSwitch')}</label>
        <div class="settings-modes">
          {(
            [
              ['local', '💻', 'gateway.modeLocal', 'gateway.modeLocalDesc'],
              ['gateway', '☁️', 'gateway.modeGateway', 'gateway.modeGatewayDesc'],
            ] as const
          ).map(([id, icon, nameKey, descKey]) => (
            <button
              key={id}
              data-testid={`mode-${id}`}
              class={`settings-mode${current === id ? ' settings-mode--active' : ''}`}
              onClick={() => choose(id)}
            >
              <span class="settings-mode__icon">{icon}</span>
              <strong>{t(nameKey)}</strong>
              <span class="settings-muted">{t(descKey)}</span>
            </button>
          ))}
        </div>
        {gateway?.isAutoDowngraded && downgradedAtOpen.current === false ? (
          <div class="settings-warning" data-testid="downgrade-notice">
            ⚠️ {t('gateway.autoDowngrade')}
            {gateway.lastDowngradeReason ? ` ${t('gateway.downgradeReason')}: ${gateway.lastDowngradeReason}` : ''}
          </div>
        ) : null}
        {current === 'gateway' ? (
          <>
            <div class="settings-field">
              <label>{t('gateway.gatewayUrl')}</label>
              <div class="settings-row">
                <input
                  data-testid="gateway-url"
                  value={url ?? ''}
                  placeholder={t('gateway.gatewayUrlPlaceholder')}
                  onInput={(e) => setUrl((e.currentTarget as HTMLInputElement).value)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter' && field) invoke('models.gatewaySetUrl', { url: field }).catch(() => {});
                  }}
                />
                <button
                  data-testid="gateway-url-save"
                  onClick={() => field && invoke('models.gatewaySetUrl', { url: field }).catch(() => {})}
                >
                  {t('common.save')}
                </button>
              </div>
              <div class="settings-muted">{t('gateway.gatewayUrlHelp')}</div>
            </div>
            <div class="settings-row">
              <button
                data-testid="gateway-test"
                disabled={testing || !field}
                onClick={() => invoke('models.gatewayTest', { url: field }).then((v) => setGateway(v as never), () => {})}
              >
                {testing ? `⟳ ${t('gateway.connectionTesting')}` : t('gateway.testConnection')}
              </button>
            </div>
          </>
        ) : null}
        {gateway && gateway.test.status !== 'idle' && gateway.test.status !== 'busy' ? (
          <div
            class={gateway.test.status === 'failed' ? 'settings-error' : 'settings-success'}
            data-testid="gateway-test-result"
          >
            {flowText(t, gateway.test)}
          </div>
        ) : null}
      </div>
    </div>
  );
}
