// Shared application state (store id "app"): the language last chosen in the
// top bar or on the settings page. Not persisted; every start is "zh-CN".
import { signal } from '@preact/signals';
import { setLocale, type Locale } from '../i18n';

export const currentLanguage = signal<Locale>('zh-CN');

export function setLanguage(language: Locale): void {
  currentLanguage.value = language;
}

// What the language controls call: the catalogs follow and the choice is recorded.
export function chooseLanguage(language: Locale): void {
  setLocale(language);
  setLanguage(language);
}
