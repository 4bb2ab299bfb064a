// The views the settings services draw from (see src/settings/).

export interface RebuildProgress {
  running: boolean;
  cancelled: boolean;
  done: number;
  total: number;
  current: string;
  indexed: number;
  skipped: number;
  failed: Array<{ path: string; reason: string }>;
}

export interface TreeNode {
  name: string;
  isDirectory: boolean;
  children?: TreeNode[];
}

export interface VaultView {
  revision: number;
  state: 'idle' | 'connecting' | 'connected' | 'error';
  path: string;
  error: string;
  config: { enableConversion: boolean; enablePermissions: boolean; maxSearchResults: number } | null;
  stats: {
    totalFiles: number;
    markdownFiles: number;
    directories: number;
    totalSizeBytes: number;
    totalSizeText: string;
  } | null;
  treeRevision: number;
  index: {
    status: 'idle' | 'not_indexed' | 'indexing' | 'indexed';
    count: number;
    progress: RebuildProgress | null;
    lastBuild: RebuildProgress | null;
    error: string;
  };
  watcher: { state: 'stopped' | 'running'; lastChange: number; totalChanges: number };
}

export interface SearchHit {
  filePath: string;
  title: string;
  snippet: string;
  score: number;
  scoreText: string;
  snippetParts: Array<{ text: string; hit: boolean }>;
}

export interface ApiKeyView {
  revision: number;
  key: string;
  status: 'idle' | 'saving' | 'invalid' | 'saved' | 'testing' | 'success' | 'failed';
  keyError: string;
  saveError: string;
}

export interface UpdateView {
  revision: number;
  state: 'idle' | 'checking' | 'found' | 'current' | 'installing' | 'failed';
  version: string;
  reason: string;
  error: unknown;
  refused: { version: string; floor: string } | null;
  progress: { phase?: string; percent?: number } | null;
}

export interface FlowMessage {
  status: 'idle' | 'busy' | 'success' | 'failed';
  messageKey: string;
  suffix: string;
  message: string;
}

export interface GatewayView {
  mode: 'local' | 'gateway';
  gatewayUrl: string;
  user: { username?: string; email?: string; display_name?: string; displayName?: string } | null;
  usage: { total_tokens_in: number; total_tokens_out: number; total_cost: number; total_requests: number };
  lastDowngradeReason: string;
  isAutoDowngraded: boolean;
  isGatewayMode: boolean;
  isLoggedIn: boolean;
  test: FlowMessage;
  auth: FlowMessage;
}
