// The safety guide's choices: the four level cards, the custom panel's
// options, and what confirming sends and where it leads. Pure data and
// functions, tested on their own; the page only draws them.

export type Level = 'basic' | 'standard' | 'strict' | 'custom';
export type FileAccess = 'all' | 'project' | 'app';
export type NetworkAccess = 'all' | 'api' | 'local';

export const LEVEL_CARDS: readonly { id: Level; icon: string }[] = [
  { id: 'basic', icon: '🟢' },
  { id: 'standard', icon: '🟡' },
  { id: 'strict', icon: '🔴' },
  { id: 'custom', icon: '⚙️' },
];

export const FILE_OPTIONS: readonly { value: FileAccess; key: string }[] = [
  { value: 'all', key: 'safety.custom.fileAccessAll' },
  { value: 'project', key: 'safety.custom.fileAccessProject' },
  { value: 'app', key: 'safety.custom.fileAccessApp' },
];

export const NETWORK_OPTIONS: readonly { value: NetworkAccess; key: string }[] = [
  { value: 'all', key: 'safety.custom.networkAccessAll' },
  { value: 'api', key: 'safety.custom.networkAccessApi' },
  { value: 'local', key: 'safety.custom.networkAccessLocal' },
];

export interface Choice {
  level: Level;
  fileAccess: FileAccess; // the panel's value, kept while the panel is closed
  networkAccess: NetworkAccess;
}

// The file access the choice will apply: a preset's own, or the panel's.
export function effectiveFileAccess(choice: Choice): FileAccess {
  switch (choice.level) {
    case 'basic':
      return 'all';
    case 'standard':
      return 'project';
    case 'strict':
      return 'app';
    default:
      return choice.fileAccess;
  }
}

// The one confirmation call. The project folder goes along only when the
// user changed it.
export function confirmArgs(choice: Choice, folder: string | null): Record<string, unknown> {
  const args: Record<string, unknown> = { level: choice.level };
  if (choice.level === 'custom') {
    args.fileAccess = choice.fileAccess;
    args.networkAccess = choice.networkAccess;
  }
  if (folder !== null) args.projectDirectory = folder;
  return args;
}

// Reached from the settings ("重新配置"), the guide goes back there; on the
// first run it leads on to the first-run tasks.
export function afterConfirm(query: string): string {
  return new URLSearchParams(query).get('from') === 'settings' ? '/settings' : '/auto-tasks';
}
