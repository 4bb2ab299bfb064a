import { useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { t } from '../i18n';
import { useGatewayView } from './gatewayView';
import { costText, flowText, groupedCount } from './format';
import type { GatewayView } from './settingsTypes';

export function AccountTab() {
  const [view, setView] = useGatewayView();
  const [form, setForm] = useState<'login' | 'register'>('login');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [username, setUsername] = useState('');
  const [displayName, setDisplayName] = useState('');
  const [refreshing, setRefreshing] = useState(false);
  if (!view) return <div class="settings-tab-body" />;
  const busy = view.auth.status === 'busy';

  async function submit(kind: 'login' | 'register') {
    if (busy) return;
    const args =
      kind === 'login' ? { email, password } : { username, email, password, displayName: displayName.trim() };
    if (kind === 'login' ? !email.trim() || !password.trim() : !username.trim() || !email.trim() || !password.trim()) return;
    try {
      setView(await invoke<GatewayView>(kind === 'login' ? 'models.gatewayLogin' : 'models.gatewayRegister', args));
    } catch {
      // The flow's own message says what went wrong.
    }
    // The password is never shown again, after a failure either.
    setPassword('');
  }

  if (view.isLoggedIn && view.user) {
    const shown = view.user.display_name || view.user.displayName || view.user.username || '';
    return (
      <div class="settings-tab-body">
        <div class="settings-section">
          <h3>{t('gateway.accountSection')}</h3>
          <div class="settings-account">
            <span class="settings-badge">{Array.from(shown)[0] ?? ''}</span>
            <div>
              <div data-testid="account-name">{shown}</div>
              <div class="settings-muted" data-testid="account-email">
                {view.user.email ?? ''}
              </div>
            </div>
          </div>
          <h4>{t('gateway.usage')}</h4>
          <div class="settings-figures" data-testid="account-usage">
            <Figure label={t('gateway.totalRequests')} value={groupedCount(view.usage.total_requests)} id="requests" />
            <Figure label={t('gateway.totalTokensIn')} value={groupedCount(view.usage.total_tokens_in)} id="tokens-in" />
            <Figure label={t('gateway.totalTokensOut')} value={groupedCount(view.usage.total_tokens_out)} id="tokens-out" />
            <Figure label={t('gateway.totalCost')} value={costText(view.usage.total_cost)} id="cost" />
          </div>
          <div class="settings-row">
            <button
              data-testid="account-refresh"
              disabled={refreshing}
              onClick={() => {
                setRefreshing(true);
                invoke<GatewayView>('models.gatewayRefreshUsage')
                  .then(setView, () => {})
                  .finally(() => setRefreshing(false));
              }}
            >
              {refreshing ? '⟳ ' : ''}
              {t('common.refresh')}
            </button>
            <button
              data-testid="account-logout"
              onClick={() => {
                setEmail('');
                setPassword('');
                invoke<GatewayView>('models.gatewayLogout').then(setView, () => {});
              }}
            >
              {t('gateway.logout')}
            </button>
          </div>
        </div>
      </div>
    );
  }

  const message = flowText(t, view.auth);
  const enter = (kind: 'login' | 'register') => (e: KeyboardEvent) => e.key === 'Enter' && void submit(kind);
  const input = (id: string, value: string, set: (v: string) => void, placeholderKey: string, kind: 'login' | 'register', type = 'text') => (
    <input
      data-testid={id}
      type={type}
      value={value}
      placeholder={t(placeholderKey)}
      onInput={(e) => set((e.currentTarget as HTMLInputElement).value)}
      onKeyDown={enter(kind)}
    />
  );
  return (
    <div class="settings-tab-body">
      <div class="settings-section">
        <h3>{t('gateway.accountSection')}</h3>
        <div class="settings-row">
          {(['login', 'register'] as const).map((k) => (
            <button
              key={k}
              data-testid={`account-form-${k}`}
              class={`settings-chip${form === k ? ' settings-chip--active' : ''}`}
              onClick={() => setForm(k)}
            >
              {t(k === 'login' ? 'gateway.login' : 'gateway.register')}
            </button>
          ))}
        </div>
        {form === 'login' ? (
          <div class="settings-form">
            <div class="settings-muted">{t('gateway.loginDesc')}</div>
            <label>{t('gateway.email')}</label>
            {input('login-email', email, setEmail, 'gateway.emailPlaceholder', 'login')}
            <label>{t('gateway.password')}</label>
            {input('login-password', password, setPassword, 'gateway.passwordPlaceholder', 'login', 'password')}
            <button data-testid="login-submit" disabled={busy || !email.trim() || !password.trim()} onClick={() => void submit('login')}>
              {busy ? `⟳ ${t('gateway.loggingIn')}` : t('gateway.loginBtn')}
            </button>
          </div>
        ) : (
          <div class="settings-form">
            <div class="settings-muted">{t('gateway.registerDesc')}</div>
            <label>{t('gateway.username')}</label>
            {input('register-username', username, setUsername, 'gateway.usernamePlaceholder', 'register')}
            <label>{t('gateway.email')}</label>
            {input('register-email', email, setEmail, 'gateway.emailPlaceholder', 'register')}
            <label>{`${t('gateway.displayName')} (${t('common.optional')})`}</label>
            {input('register-display-name', displayName, setDisplayName, 'gateway.usernamePlaceholder', 'register')}
            <label>{t('gateway.password')}</label>
            {input('register-password', password, setPassword, 'gateway.passwordPlaceholder', 'register', 'password')}
            <button
              data-testid="register-submit"
              disabled={busy || !username.trim() || !email.trim() || !password.trim()}
              onClick={() => void submit('register')}
            >
              {busy ? `⟳ ${t('gateway.registering')}` : t('gateway.registerBtn')}
            </button>
          </div>
        )}
        {message && view.auth.status !== 'busy' ? (
          <div class={view.auth.status === 'failed' ? 'settings-error' : 'settings-success'} data-testid="account-message">
            {message}
          </div>
        ) : null}
      </div>
    </div>
  );
}

function Figure({ label, value, id }: { label: string; value: string; id: string }) {
  return (
    <div class="settings-figure">
      <div class="settings-figure__value" data-testid={`usage-${id}`}>
        {value}
      </div>
      <div class="settings-muted">{label}</div>
    </div>
  );
}
