// The onboarding state as the onboarding service sends it
// (src/setup/onboarding.cpp), and the page's small display decisions (labels,
// icons, sizes), kept out of the component so they have their own tests.
import type { ScanProgress, UserProfile } from '../profile/profileTypes';
import type { InstallProgressView } from './installProgress';

export type OnboardingStep = 'welcome' | 'detection' | 'profile' | 'installation' | 'complete';

export interface StepFlags {
  completed: boolean;
  skipped: boolean;
  error: string | null;
}

export interface SoftwareStatus {
  name: string;
  detectedVersion: string;
  targetVersion: string;
  status: string;
}

export interface HardwareInfo {
  cpuArch: string;
  memoryGB: number;
  diskFreeGB: number;
  platform: string;
  osVersion: string;
}

export interface PlanRow {
  name: string;
  action: 'installed' | 'reuse' | 'install' | string;
  version: string;
  downloadBytes: number | null;
}

export interface InstallPlan {
  rows: PlanRow[];
  totalDownloadBytes: number;
  totalKnown: boolean;
}

export interface OnboardingState {
  revision: number;
  currentStep: OnboardingStep;
  stepIndex: number;
  visible: boolean;
  skipped: boolean;
  steps: Record<OnboardingStep, StepFlags>;
  detection: {
    started: boolean;
    running: boolean;
    progress: number;
    message: string;
    hardware: HardwareInfo | null;
    software: SoftwareStatus[];
    error: string | null;
  };
  profileScan: {
    started: boolean;
    authorized: boolean;
    scanning: boolean;
    scanDir: string;
    progress: ScanProgress | null;
    profile: UserProfile | null;
    error: string | null;
  };
  plan: { loading: boolean; value: InstallPlan | null; error: string | null };
  install: InstallProgressView;
  installation: { running: boolean; canStart: boolean; canSkip: boolean; error: string | null };
  overallProgress: number;
  onboardingMarker?: string | null;
}

export const STEP_LABELS = ['欢迎', '检测', '画像', '安装', '完成'];

// Dot i (0-based) is active up to the current step, current at it; line n
// (1..4, between dots n and n+1) is filled below current index + 1.
export function dotClass(i: number, current: number): string {
  let c = 'onboarding-dot';
  if (i <= current) c += ' onboarding-dot--active';
  if (i === current) c += ' onboarding-dot--current';
  return c;
}

export function lineFilled(line: number, current: number): boolean {
  return line < current + 1;
}

export function softwareIcon(status: string): string {
  if (status === 'installed') return '✅';
  if (status === 'low-version') return '⚠️';
  return '❌';
}

export function memoryText(gb: number): string {
  return gb > 0 ? `${gb} GB` : '检测中…';
}

const PHASES: Record<string, [string, string]> = {
  detecting: ['🔍', '检测中…'],
  downloading: ['📥', '下载中…'],
  extracting: ['📦', '解压中…'],
  installing: ['⚙️', '安装中…'],
  verifying: ['✅', '验证中…'],
  done: ['🎉', '完成'],
  error: ['❌', '出错'],
};

export function phaseIcon(phase: string): string {
  return PHASES[phase]?.[0] ?? '⚙️';
}

export function phaseLabel(phase: string): string {
  return PHASES[phase]?.[1] ?? phase;
}

export function installComponentLabel(component: string): string {
  switch (component) {
    case 'python':
      return 'Python 运行环境';
    case 'node':
      return 'Node.js 运行环境';
    case 'agents':
      return 'Orlinde Agent';
    case 'queue':
      return '安装队列';
    default:
      return component;
  }
}

const TOOL_NAMES: Record<string, string> = {
  python: 'Python',
  node: 'Node.js',
  agents: 'Agents',
  codex: 'Codex',
  'claude-code': 'Claude Code',
  hermes: 'Hermes',
};

export function toolName(key: string): string {
  return TOOL_NAMES[key] ?? key;
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 * 1024 * 1024) return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
  return `${(bytes / (1024 * 1024 * 1024)).toFixed(1)} GB`;
}

// What the plan says about one tool before anything is fetched.
export function planActionText(row: PlanRow): string {
  if (row.action === 'installed') return '已安装';
  if (row.action === 'reuse') return '使用本机已有版本';
  if (row.downloadBytes === null) return '将下载安装（大小未知）';
  if (row.downloadBytes === 0) return '将通过系统包管理器安装';
  return `将下载安装（${sizeText(row.downloadBytes)}）`;
}

export function planTotalText(plan: InstallPlan): string {
  if (!plan.rows.some((r) => r.action === 'install')) return '所有组件均已就绪，无需下载';
  if (plan.totalDownloadBytes === 0) return plan.totalKnown ? '无需从网络下载' : '下载大小未知';
  const size = sizeText(plan.totalDownloadBytes);
  return plan.totalKnown ? `共需下载 ${size}` : `共需下载至少 ${size}`;
}
