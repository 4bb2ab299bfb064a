// The installation progress view as the setup service sends it, and the
// widget's small decisions (labels, icons, bar width), kept out of the
// component so they have their own tests.

export interface QueueItemResult {
  name: string;
  success: boolean;
  version: string;
  error?: string;
  skipped: boolean;
  alreadyInstalled: boolean;
  reused: boolean;
  failedStep?: string;
}

export interface QueueSummary {
  total: number;
  succeeded: number;
  failed: number;
  skipped: number;
  results: QueueItemResult[];
  allSucceeded: boolean;
  installedAt: string;
}

export interface InstallRow {
  name: string;
  status: 'pending' | 'running' | 'done' | 'failed';
  phase: string;
  percent: number;
  message: string;
  result: QueueItemResult | null;
}

export interface AgentNotification {
  agentName: string;
  version: string;
  timestamp: number;
}

export interface InstallProgressView {
  started: boolean;
  currentComponent: string;
  phase: string;
  percent: number;
  message: string;
  summary: QueueSummary | null;
  results: QueueItemResult[];
  error: string | null;
  rows: InstallRow[];
  notifications: AgentNotification[];
  running: boolean;
  revision: number;
}

export const COLLAPSE_AFTER_MS = 4000;

export function componentLabel(component: string): string {
  switch (component) {
    case 'python':
      return 'Python';
    case 'node':
      return 'Node.js';
    case 'agents':
      return 'Orlinde Agents';
    case 'queue':
      return '📋 安装队列';
    default:
      return component;
  }
}

export function noticeIcon(agentName: string): string {
  switch (agentName) {
    case 'Python':
      return '🐍';
    case 'Node.js':
      return '🟢';
    case 'Agents':
      return '🤖';
    default:
      return '✅';
  }
}

// The bar never shrinks to nothing: a report at 0 % still shows 1 %.
export function barPercent(percent: number): number {
  const p = Number.isFinite(percent) ? percent : 0;
  return Math.min(100, Math.max(1, p));
}

export function barText(view: Pick<InstallProgressView, 'phase' | 'percent'>): string {
  return view.phase === 'done' ? '完成' : `${barPercent(view.percent)}%`;
}

export function badgeText(percent: number): string {
  return barPercent(percent) === 100 ? '完成' : `${barPercent(percent)}%`;
}

export function isShown(view: Pick<InstallProgressView, 'started' | 'notifications'> | null): boolean {
  return !!view && (view.started || view.notifications.length > 0);
}

export function failedRows(view: InstallProgressView | null): InstallRow[] {
  return view ? view.rows.filter((r) => r.status === 'failed') : [];
}
