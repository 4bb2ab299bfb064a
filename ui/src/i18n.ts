// Page texts by dotted key from the two message catalogs. The locale is held
// here for the page and mirrored to the C++ catalog service; every start is
// in Simplified Chinese, and a key missing there falls back to English, then
// to the key itself.
import { signal } from '@preact/signals';
import zhCN from '../../src/i18n/zh-CN.json';
import en from '../../src/i18n/en.json';
import { invoke } from './bridge';

export type Locale = 'zh-CN' | 'en';
export type Catalog = { [key: string]: string | Catalog };
export type Values = Record<string, string | number>;

export const catalogs: Record<Locale, Catalog> = { 'zh-CN': zhCN as Catalog, en: en as Catalog };
export const FALLBACK_LOCALE: Locale = 'en';

export const locale = signal<Locale>('zh-CN');

export function isLocale(value: unknown): value is Locale {
  return value === 'zh-CN' || value === 'en';
}

function lookup(catalog: Catalog | undefined, key: string): string | undefined {
  let node: string | Catalog | undefined = catalog;
  for (const part of key.split('.')) {
    if (!node || typeof node !== 'object') return undefined;
    node = node[part];
  }
  return typeof node === 'string' ? node : undefined;
}

// Replaces each "{name}" that has a value; a placeholder without one stays
// visible so a missing argument is noticed rather than silently dropped.
export function interpolate(text: string, values?: Values): string {
  if (!values) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

export function translate(
  from: Record<Locale, Catalog>,
  current: Locale,
  key: string,
  values?: Values,
): string {
  const text = lookup(from[current], key) ?? lookup(from[FALLBACK_LOCALE], key) ?? key;
  return interpolate(text, values);
}

// Reads the locale signal, so a component that calls it redraws on a switch.
export function t(key: string, values?: Values): string {
  return translate(catalogs, locale.value, key, values);
}

export function currentLocale(): Locale {
  return locale.value;
}

export function setLocale(next: Locale): void {
  if (!isLocale(next)) return;
  locale.value = next;
  if (typeof document !== 'undefined') document.documentElement.lang = next;
  invoke('i18n.setLocale', { locale: next }).catch((err) => console.warn('[i18n] setLocale', err));
}

// Adopts the service's locale without echoing it back (start-up, reload).
export function adoptLocale(value: unknown): void {
  if (isLocale(value)) {
    locale.value = value;
    if (typeof document !== 'undefined') document.documentElement.lang = value;
  }
}

// Whether the current catalog (or the fallback) has a text under `key`.
export function hasText(key: string): boolean {
  return (lookup(catalogs[locale.value], key) ?? lookup(catalogs[FALLBACK_LOCALE], key)) !== undefined;
}

// A service failure as the page shows it: the catalog text of its code (or
// of its code and `params.reason`) in the current language, filled with its
// params and fields. A code without a text shows the service's message in
// Chinese and a generic line with the code in other languages.
export function errorText(error: unknown): string {
  if (error === null || error === undefined) return '';
  if (typeof error !== 'object') return String(error);
  const e = error as Record<string, unknown>;
  const code = typeof e.code === 'string' ? e.code : 'UNKNOWN';
  const message = typeof e.message === 'string' ? e.message : '';
  const params = e.params && typeof e.params === 'object' ? (e.params as Record<string, unknown>) : {};
  const values: Values = {};
  for (const source of [e, params]) {
    for (const [k, v] of Object.entries(source)) {
      if (typeof v === 'string' || typeof v === 'number') values[k] = v;
    }
  }
  if (typeof values.field === 'string') {
    const fieldKey = `errors.fields.${values.field.replace(/\./g, '_')}`;
    values.fieldLabel = hasText(fieldKey) ? t(fieldKey) : values.field;
  }
  const reason = typeof params.reason === 'string' ? params.reason : null;
  if (reason && hasText(`errors.${code}.${reason}`)) return t(`errors.${code}.${reason}`, values);
  if (hasText(`errors.${code}`)) return t(`errors.${code}`, values);
  if (locale.value === 'zh-CN' && message) return message;
  return t('errors.generic', { ...values, code, message });
}
