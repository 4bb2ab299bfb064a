// The two bars' decisions: which page button is active, what the
// office/classic switch shows and where it goes, the connection button's
// look, and the language button.
import type { Locale } from '../i18n';

export const PAGE_BUTTONS: readonly { key: string; target: string }[] = [
  { key: 'office.nav', target: '/office' },
  { key: 'taskPanel.nav', target: '/tasks' },
  { key: 'nav.chat', target: '/chat' },
  { key: 'profile.nav', target: '/profile' },
  { key: 'nav.settings', target: '/settings' },
];

// Active when the current path begins with the button's target.
export function isActive(path: string, target: string): boolean {
  return path.startsWith(target);
}

export function officeSwitch(path: string): { icon: string; key: string; target: string; highlighted: boolean } {
  return path.startsWith('/office')
    ? { icon: '💬', key: 'nav.switchLegacy', target: '/chat/legacy', highlighted: true }
    : { icon: '🏢', key: 'nav.switchOffice', target: '/office', highlighted: false };
}

export function modeButton(mode: string): { icon: string; key: string; gateway: boolean; next: 'local' | 'gateway' } {
  return mode === 'gateway'
    ? { icon: '☁️', key: 'gateway.modeGateway', gateway: true, next: 'local' }
    : { icon: '💻', key: 'gateway.modeLocal', gateway: false, next: 'gateway' };
}

export function languageButton(language: string): { label: string; next: Locale } {
  return language === 'zh-CN' ? { label: 'EN', next: 'en' } : { label: '中文', next: 'zh-CN' };
}
