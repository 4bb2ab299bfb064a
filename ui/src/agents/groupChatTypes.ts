// The shapes the group chat service answers with (src/agents/group_chat_commands.hpp).
import type { Member } from './groupChatText';

export type Segment =
  | { kind: 'text'; text: string }
  | { kind: 'mention'; text: string; agentId: string | null; color?: string }
  | { kind: 'break' };

export interface MessageSource {
  filePath: string;
  title: string;
}

export interface GroupMessageView {
  index: number;
  id: string;
  agentId: string;
  agentName: string;
  agentIcon: string;
  color: string;
  mine: boolean;
  isExternal: boolean;
  timestamp: number;
  content?: string;
  segments?: Segment[];
  // A reply rendered as safe HTML (replies only).
  html?: string;
  sources: MessageSource[];
}

export interface FilterEntry {
  agentId: string;
  visible: boolean;
}

export interface GroupChatOpen {
  view: number;
  revision: number;
  hasKey: boolean;
  members: Member[];
  memberCount: number;
  filters: FilterEntry[];
  messages: GroupMessageView[];
  hasEarlier: boolean;
  // Agents whose answer is pending, in roster order.
  typing?: string[];
}

export interface AppendedEvent {
  revision: number;
  message: GroupMessageView;
  revealed: string | null;
}
