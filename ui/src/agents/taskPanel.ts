// The task panel's decisions that are not the store's: which sections a
// filter shows, and how a history entry's time reads.

export type TaskFilter = 'all' | 'running' | 'completed';

export function sectionsFor(filter: TaskFilter): { active: boolean; history: boolean } {
  return { active: filter !== 'completed', history: filter !== 'running' };
}

// Local "HH:MM", 24-hour clock, no date.
export function clockTime(ms: number): string {
  const d = new Date(ms);
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

export const TASK_STATUS_ICONS: Readonly<Record<string, string>> = {
  queued: '⏳',
  running: '🔄',
  completed: '✅',
  failed: '❌',
};
