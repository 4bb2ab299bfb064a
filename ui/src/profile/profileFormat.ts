import { locale } from '../i18n';

// Pure display rules of the profile page, kept out of the components so they
// can be tested on their own.

export const ROLE_BAR_FLOOR = 5;

// Width of a role's confidence bar in percent: never below 5 so a weak match stays visible.
export function barWidth(confidence: number): number {
  return Math.max(confidence * 100, ROLE_BAR_FLOOR);
}

export function barColor(confidence: number): string {
  if (confidence >= 0.7) return '#22c55e';
  if (confidence >= 0.4) return '#eab308';
  return '#ef4444';
}

export function percentLabel(confidence: number): string {
  return `${Math.round(confidence * 100)}%`;
}

// The first `limit` items and the count of the rest ("+N"), or null.
export function firstOf<T>(items: T[], limit: number): { shown: T[]; more: string | null } {
  return { shown: items.slice(0, limit), more: items.length > limit ? `+${items.length - limit}` : null };
}

export function lastSegment(path: string): string {
  const parts = path.split('/');
  return parts[parts.length - 1] || path;
}

// A recommended agent's label up to its first "(" or "（".
export function agentName(label: string): string {
  const cut = label.search(/[(（]/);
  return (cut >= 0 ? label.slice(0, cut) : label).trim();
}

export function agentIcon(label: string): string {
  if (label.includes('闪电') || label.includes('Flash')) return '⚡';
  if (label.includes('CC')) return '🏗️';
  if (label.includes('Codex') || label.includes('编码')) return '📝';
  if (label.includes('小黑') || label.includes('Hermes') || label.includes('研究员')) return '🧬';
  if (label.includes('小灵') || label.includes('Ling') || label.includes('调度')) return '✨';
  return '🤖';
}

// The best project type's key with its first "-" as a space, or "—".
export function projectTypeLabel(key: string | undefined): string {
  return key ? key.replace('-', ' ') : '—';
}

export function extensionLabel(extension: string): string {
  return extension ? extension : '(no ext)';
}

export const PRIORITY_KEYS: Record<string, string> = {
  high: 'profileAnalysis.priorityHigh',
  medium: 'profileAnalysis.priorityMedium',
  low: 'profileAnalysis.priorityLow',
};

export const SKILL_STATUS_ICONS: Record<string, string> = { loaded: '✅', error: '❌', skipped: '⏭️' };

export function skillStatusIcon(status: string): string {
  return SKILL_STATUS_ICONS[status] ?? '❓';
}

// A date and time in the interface's language (never the browser's).
export function formatTime(ms: number, lang: string = locale.value): string {
  return new Date(ms).toLocaleString(lang === 'en' ? 'en-US' : 'zh-CN');
}
