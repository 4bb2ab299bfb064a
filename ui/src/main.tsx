import { render } from 'preact';
import './styles/theme.css';
import './styles/app.css';
import { App } from './app/App';
import { router } from './app/navigation';
import { bootstrap } from './app/session';
import { listen } from './bridge';
import { adoptLocale, isLocale } from './i18n';
import { setLanguage } from './app/appState';
import { installLinkOpener } from './app/links';

// The server host takes its access token in the first address only and
// keeps the session in a cookie; the token has no business in the history.
function dropAccessToken(): void {
  const url = new URL(window.location.href);
  if (!url.searchParams.has('token')) return;
  url.searchParams.delete('token');
  window.history.replaceState(null, '', url.pathname + url.search + url.hash);
}

async function start(): Promise<void> {
  dropAccessToken();
  installLinkOpener();
  // The catalog service announces every switch, also those made elsewhere.
  listen('i18n.localeChanged', (payload) => {
    const next = (payload as { locale?: unknown } | null)?.locale;
    if (!isLocale(next)) return;
    adoptLocale(next);
    setLanguage(next);
  });
  await bootstrap();
  router.start();
  const root = document.getElementById('app');
  if (root) render(<App />, root);
}

void start();
