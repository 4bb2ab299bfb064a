import { t, locale } from '../i18n';
import { chooseLanguage } from './appState';

// Stand-in for the full top bar: the product name and the language switch.
export function TopBar() {
  const next = locale.value === 'zh-CN' ? 'en' : 'zh-CN';
  return (
    <header class="top-bar" data-testid="top-bar">
      <span class="top-bar__title">{t('app.title')}</span>
      <button
        type="button"
        class="top-bar__language"
        data-testid="language-toggle"
        onClick={() => chooseLanguage(next)}
      >
        {locale.value === 'zh-CN' ? 'EN' : '中文'}
      </button>
    </header>
  );
}
