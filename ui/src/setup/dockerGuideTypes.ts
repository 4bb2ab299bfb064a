// The container guide's view, as the service draws it.

export interface DockerStatus {
  installed: boolean;
  running: boolean;
  composeAvailable: boolean;
  version?: string;
  problem: '' | 'notInstalled' | 'notRunning' | 'noPermission';
  socket?: string;
}

export interface ImageInfo {
  built: boolean;
  tag: string;
  size?: string;
  createdAt?: string;
}

export interface ContainerInfo {
  id: string;
  name: string;
  state: 'running' | 'stopped';
  ports: string;
  createdAt: string;
  status: string;
}

export interface DockerGuideViewState {
  revision: number;
  step: 1 | 2 | 3;
  detection: 'idle' | 'detecting' | 'done';
  status: DockerStatus | null;
  os: 'mac' | 'windows' | 'linux' | 'unknown';
  build: 'idle' | 'building' | 'checking' | 'done' | 'error';
  image: ImageInfo | null;
  container: ContainerInfo | null;
  message: string; // a catalog key, or ""
  showCommands: boolean;
  imageTag: string;
  accessUrl: string;
  setupCommands: { label: string; command: string }[];
  managementCommands: { id: string; command: string }[];
  installCommand: string;
  startCommand: string;
  permissionFix: string;
  links: { mac: string; windows: string; linux: string; site: string };
}

// Which case of the build area shows, the first that matches.
export type BuildArea = 'ready' | 'building' | 'checking' | 'built' | 'error' | 'none';

export function buildArea(v: Pick<DockerGuideViewState, 'build' | 'image'>): BuildArea {
  const hasImage = v.image?.built === true;
  if (v.build === 'idle' && !hasImage) return 'ready';
  if (v.build === 'building') return 'building';
  if (v.build === 'checking') return 'checking';
  if (v.build === 'done' || hasImage) return 'built';
  if (v.build === 'error') return 'error';
  return 'none';
}
