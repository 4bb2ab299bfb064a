// The page table and the first-run gate. Pure data and functions: the router
// and the frame draw from these, and the tests exercise them directly.

export type RouteName =
  | 'Onboarding'
  | 'Office'
  | 'Chat'
  | 'LegacyChat'
  | 'Settings'
  | 'SafetyGuide'
  | 'AutoTasks'
  | 'ModelConfig'
  | 'DockerGuide'
  | 'Tasks'
  | 'CreateAgent'
  | 'Profile';

export type PageName =
  | 'OnboardingView'
  | 'OfficeView'
  | 'ChatView'
  | 'LegacyChatView'
  | 'SettingsView'
  | 'SafetyGuideView'
  | 'AutoTaskView'
  | 'ModelConfigView'
  | 'DockerGuideView'
  | 'TaskPanelView'
  | 'CreateAgentView'
  | 'ProfileView';

export interface Route {
  path: string;
  name: RouteName;
  page: PageName;
  hideAppChrome: boolean;
}

export const ONBOARDING_PATH = '/onboarding';
export const HOME_PATH = '/office';
export const ONBOARDING_MARKER_KEY = 'orlinde-onboarding-completed';

export const routes: readonly Route[] = [
  { path: '/onboarding', name: 'Onboarding', page: 'OnboardingView', hideAppChrome: true },
  { path: '/office', name: 'Office', page: 'OfficeView', hideAppChrome: false },
  { path: '/chat', name: 'Chat', page: 'ChatView', hideAppChrome: false },
  { path: '/chat/legacy', name: 'LegacyChat', page: 'LegacyChatView', hideAppChrome: true },
  { path: '/settings', name: 'Settings', page: 'SettingsView', hideAppChrome: false },
  { path: '/safety-guide', name: 'SafetyGuide', page: 'SafetyGuideView', hideAppChrome: false },
  { path: '/auto-tasks', name: 'AutoTasks', page: 'AutoTaskView', hideAppChrome: false },
  { path: '/model-config', name: 'ModelConfig', page: 'ModelConfigView', hideAppChrome: false },
  { path: '/docker-guide', name: 'DockerGuide', page: 'DockerGuideView', hideAppChrome: false },
  { path: '/tasks', name: 'Tasks', page: 'TaskPanelView', hideAppChrome: false },
  { path: '/agents/create', name: 'CreateAgent', page: 'CreateAgentView', hideAppChrome: false },
  { path: '/profile', name: 'Profile', page: 'ProfileView', hideAppChrome: false },
];

// "/" is not a page: it stands for the home page.
const redirects: Readonly<Record<string, string>> = { '/': HOME_PATH };

export interface Location {
  path: string;
  query: string; // including the leading "?", or ""
}

export function splitPath(target: string): Location {
  const hash = target.indexOf('#');
  const noHash = hash >= 0 ? target.slice(0, hash) : target;
  const q = noHash.indexOf('?');
  const path = q >= 0 ? noHash.slice(0, q) : noHash;
  return { path: path || '/', query: q >= 0 ? noHash.slice(q) : '' };
}

export function pathOf(target: string): string {
  return splitPath(target).path;
}

export function matchRoute(target: string): Route | null {
  const path = pathOf(target);
  return routes.find((r) => r.path === path) ?? null;
}

// Applies the "/" redirect, keeping the query.
export function resolveRedirect(target: string): string {
  const { path, query } = splitPath(target);
  const to = redirects[path];
  return to ? to + query : target;
}

export function isOnboardingComplete(markerText: string | null | undefined): boolean {
  return markerText === 'true';
}

// First-run gate, run before every navigation (after the redirect). Returns
// where the navigation really goes: the target itself, or "/onboarding".
// `current` is null before the first page is shown.
export function gate(target: string, current: string | null, markerText: string | null | undefined): string {
  if (current !== null && pathOf(target) === pathOf(current)) return target;
  if (isOnboardingComplete(markerText)) return target;
  if (pathOf(target) !== ONBOARDING_PATH) return ONBOARDING_PATH;
  return target;
}
