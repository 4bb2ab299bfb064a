// The shapes the profile service answers with (src/profile/profile_page.cpp).

export interface ScanProgress {
  phase: string;
  percent: number;
  message: string;
  filesProcessed: number;
  filesFound: number;
}

export interface RecommendedSkill {
  id: string;
  name: string;
  description: string;
  reason: string;
  priority: 'high' | 'medium' | 'low' | string;
}

export interface UserProfile {
  industry: string;
  role: string;
  techStack: string[];
  bottlenecks: string[];
  repetitiveWork: string[];
  gaps: string[];
  recommendedSkills: RecommendedSkill[];
  recommendedAgents: string[];
  recommendedTools: string[];
  scannedDir: string;
  totalFiles: number;
  fileTypeStats: { extension: string; count: number; category: string }[];
  projectTypes: { type: string; confidence: number; indicators: string[] }[];
  detectedTools: { name: string; detected: boolean; category: string }[];
  scannedAt: string;
  confirmed: boolean;
}

export interface RoleMatch {
  roleId: string;
  roleName: string;
  confidence: number;
  sourceFiles: string[];
  matchedKeywords: string[];
}

export interface RoleInfo {
  id: string;
  name: string;
  description: string;
  agentId: string;
  keywords: string[];
}

export interface LoadedSkill {
  skill: { id: string; name: string; description: string; modulePath: string; dependencies?: string[] };
  loadedAt: number;
  status: string;
  error?: string;
}

export type AnalysisStatus = 'idle' | 'scanning' | 'error' | 'done';

export interface ProfileViewState {
  revision: number;
  hasVault: boolean;
  connecting: boolean;
  roles: { loading: boolean; results: RoleMatch[]; choice: string | null; catalogue: RoleInfo[] };
  skills: { loading: boolean; records: LoadedSkill[] };
  analysis: {
    status: AnalysisStatus;
    progress: ScanProgress | null;
    profile: UserProfile | null;
    error: string;
    // The failure as the service raised it: shown as its catalog text.
    errorInfo?: unknown;
    folder: string;
    defaultFolder: string;
  };
}

export interface IndexStatus {
  status: 'idle' | 'not_indexed' | 'indexing' | 'indexed';
  fileCount: number;
  indexMeta: { lastIndexedAt: number; fileCount: number } | null;
}

export interface WatcherStatus {
  mode: string;
  running: boolean;
  totalEvents: number;
  lastChangeTime: number;
  pendingDebounce: number;
  errorCount: number;
}

export interface DeviceIdentity {
  deviceId: string;
  deviceName: string;
  createdAt: number;
  lastSeen: number;
}
