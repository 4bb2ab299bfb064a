// The first-run tasks' view as the service sends it (src/setup/auto_tasks.cpp).

export type TaskStatus = 'pending' | 'running' | 'done' | 'error';

export interface AutoTaskRow {
  id: string;
  label: string; // catalog key
  status: TaskStatus;
  result: string;
}

export interface AutoTasksView {
  revision: number;
  tasks: AutoTaskRow[];
  results: {
    envCheck: { platform: string; resolution: string; apiAccessible: boolean } | null;
    scan: { fileCount: number; dirCount: number; extensions: Record<string, number> } | null;
    role: string;
    skills: string[];
    backupDone: boolean;
  };
  running: boolean;
  complete: boolean;
}

export function taskIcon(status: string): string {
  switch (status) {
    case 'running':
      return '⟳';
    case 'done':
      return '✅';
    case 'error':
      return '❌';
    default:
      return '⏳';
  }
}
