// What the page learns from the services at start: the raw onboarding marker
// the gate reads, the locale, the device id and the version.
import { signal } from '@preact/signals';
import { invoke } from '../bridge';
import { adoptLocale, isLocale } from '../i18n';
import { setLanguage } from './appState';

export interface Bootstrap {
  onboardingMarker: string | null;
  locale: string;
  deviceId: string;
  version: string;
}

export const onboardingMarker = signal<string | null>(null);
export const appVersion = signal<string>('');
export const deviceId = signal<string>('');

function apply(b: Partial<Bootstrap> | null | undefined): void {
  if (!b || typeof b !== 'object') return;
  onboardingMarker.value = typeof b.onboardingMarker === 'string' ? b.onboardingMarker : null;
  if (typeof b.version === 'string') appVersion.value = b.version;
  if (typeof b.deviceId === 'string') deviceId.value = b.deviceId;
  if (isLocale(b.locale)) {
    adoptLocale(b.locale);
    setLanguage(b.locale);
  }
}

// A failing bootstrap leaves the marker unset, so the gate keeps the user on
// onboarding rather than guessing that it was finished.
export async function bootstrap(): Promise<void> {
  try {
    apply(await invoke<Bootstrap>('app.bootstrap'));
  } catch (err) {
    console.error('[app] bootstrap failed', err);
  }
}

export async function refreshOnboardingMarker(): Promise<void> {
  const b = await invoke<Bootstrap>('app.bootstrap');
  onboardingMarker.value = typeof b?.onboardingMarker === 'string' ? b.onboardingMarker : null;
}
