// The create-agent form's rules that are not drawing: the icon set, the
// permission choices and the record handed to the service. The service checks
// the record again (trim, limits, sets); these keep the page's own decisions
// (the save button, the radio rule) in one tested place.

// Six of the twelve are joined sequences: two emoji with U+200D between them.
export const AGENT_ICONS: readonly string[] = [
  '\u{1F9D1}\u200D\u{1F4BB}',
  '\u{1F469}\u200D\u{1F52C}',
  '\u{1F468}\u200D\u{1F3EB}',
  '\u{1F9D1}\u200D\u{1F3ED}',
  '\u{1F469}\u200D\u{1F4BC}',
  '\u{1F468}\u200D\u{1F527}',
  '\u{1F3A8}',
  '\u{1F4CA}',
  '\u{1F527}',
  '\u{1F916}',
  '\u{1F98A}',
  '\u{1F419}',
];

export const NAME_MAX = 30;
export const DESCRIPTION_MAX = 200;
export const SAVED_REDIRECT_MS = 800;

export type FileAccess = 'inherit' | 'all' | 'project' | 'app';
export type NetworkAccess = 'inherit' | 'all' | 'api' | 'local';

export const FILE_ACCESS_OPTIONS: readonly { value: FileAccess; key: string }[] = [
  { value: 'inherit', key: 'customAgents.permissionInherit' },
  { value: 'all', key: 'customAgents.fileAccessAll' },
  { value: 'project', key: 'customAgents.fileAccessProject' },
  { value: 'app', key: 'customAgents.fileAccessApp' },
];
export const NETWORK_ACCESS_OPTIONS: readonly { value: NetworkAccess; key: string }[] = [
  { value: 'inherit', key: 'customAgents.permissionInherit' },
  { value: 'all', key: 'customAgents.networkAccessAll' },
  { value: 'api', key: 'customAgents.networkAccessApi' },
  { value: 'local', key: 'customAgents.networkAccessLocal' },
];

export interface AgentForm {
  name: string;
  description: string;
  icon: string;
  knowledgeBasePath: string;
  permissionMode: 'inherit' | 'custom';
  fileAccess: FileAccess;
  networkAccess: NetworkAccess;
}

export function defaultForm(): AgentForm {
  return {
    name: '',
    description: '',
    icon: AGENT_ICONS[0],
    knowledgeBasePath: '',
    permissionMode: 'inherit',
    fileAccess: 'inherit',
    networkAccess: 'inherit',
  };
}

// Choosing "inherit" resets both selections; "custom" keeps them.
export function choosePermissionMode(form: AgentForm, mode: 'inherit' | 'custom'): AgentForm {
  if (mode === 'inherit') return { ...form, permissionMode: 'inherit', fileAccess: 'inherit', networkAccess: 'inherit' };
  return { ...form, permissionMode: 'custom' };
}

export function canSave(form: AgentForm, saving: boolean): boolean {
  return form.name.trim() !== '' && !saving;
}

export interface AgentRecordFields {
  name: string;
  description: string;
  icon: string;
  knowledgeBasePath?: string;
  permissions: { fileAccess: FileAccess; networkAccess: NetworkAccess };
}

// The record for `createAgent`, keys in their fixed order; an empty folder is left out.
export function buildRecord(form: AgentForm): AgentRecordFields {
  const custom = form.permissionMode === 'custom';
  const path = form.knowledgeBasePath.trim();
  return {
    name: form.name.trim(),
    description: form.description.trim(),
    icon: form.icon,
    ...(path ? { knowledgeBasePath: path } : {}),
    permissions: {
      fileAccess: custom ? form.fileAccess : 'inherit',
      networkAccess: custom ? form.networkAccess : 'inherit',
    },
  };
}
