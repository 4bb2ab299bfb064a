// Which component draws each page of the route table.
import type { FunctionComponent } from 'preact';
import type { PageName } from './routes';
import { OnboardingView } from '../setup/OnboardingView';
import { AutoTaskView } from '../setup/AutoTaskView';
import { ModelConfigView } from '../models/ModelConfigView';
import { OfficeView } from '../agents/OfficeView';
import { CreateAgentView } from '../agents/CreateAgentView';
import { TaskPanelView } from '../agents/TaskPanelView';
import { LegacyChatView } from '../agents/LegacyChatView';
import { ChatView } from '../agents/ChatView';
import { ProfileView } from '../profile/ProfileView';
import { SettingsView } from '../settings/SettingsView';
import { SafetyGuideView } from '../safety/SafetyGuideView';
import { DockerGuideView } from '../setup/DockerGuideView';

const pages: Record<PageName, FunctionComponent> = {
  OnboardingView,
  OfficeView,
  ChatView,
  LegacyChatView,
  SettingsView,
  SafetyGuideView,
  AutoTaskView,
  ModelConfigView,
  DockerGuideView,
  TaskPanelView,
  CreateAgentView,
  ProfileView,
};

export function pageFor(name: PageName): FunctionComponent {
  return pages[name];
}
