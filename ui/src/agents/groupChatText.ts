// Pure rules of the group chat page: the time under a message, and the
// mention completion of the input box (where the query is, which members it
// lists, what choosing one inserts). Who a sent message addresses is decided
// by the engine, not here.

export interface Member {
  id: string;
  name: string;
  nameEn: string;
  icon: string;
  color: string;
}

function two(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

function dayNumber(d: Date): number {
  return Math.floor(Date.UTC(d.getFullYear(), d.getMonth(), d.getDate()) / 86_400_000);
}

// "HH:MM" today, "{yesterday} HH:MM" yesterday, "MM/DD HH:MM" otherwise, in
// the local time zone's calendar days. `now` may lag a little behind (the
// page ticks it once a minute): a later day still shows as today.
export function formatMessageTime(timestamp: number, now: number, yesterday: string): string {
  const at = new Date(timestamp);
  const clock = `${two(at.getHours())}:${two(at.getMinutes())}`;
  const days = dayNumber(new Date(now)) - dayNumber(at);
  if (days <= 0) return clock;
  if (days === 1) return `${yesterday} ${clock}`;
  return `${two(at.getMonth() + 1)}/${two(at.getDate())} ${clock}`;
}

export interface MentionQuery {
  at: number; // index of the "@" in the text
  query: string;
}

const SPACE = /\s/;

// The mention being typed before the caret, or null when the list should be
// closed: no "@" before the caret, an "@" that follows a letter, digit,
// underscore or ideograph (‘mail@co’), or a query that contains white space.
export function mentionQuery(text: string, caret: number | null): MentionQuery | null {
  const before = caret === null ? text : text.slice(0, caret);
  const at = before.lastIndexOf('@');
  if (at < 0) return null;
  if (at > 0) {
    const prev = before.charCodeAt(at - 1);
    const word =
      (prev >= 0x30 && prev <= 0x39) ||
      (prev >= 0x41 && prev <= 0x5a) ||
      (prev >= 0x61 && prev <= 0x7a) ||
      prev === 0x5f ||
      (prev >= 0x4e00 && prev <= 0x9fff);
    if (word) return null;
  }
  const query = before.slice(at + 1);
  if (SPACE.test(query)) return null;
  return { at, query };
}

export function displayName(member: Member, language: string): string {
  return language.startsWith('zh') ? member.name : member.nameEn;
}

// Candidates whose Chinese name, English name or id contains the query,
// ignoring case, in roster order.
export function matchingMembers(candidates: readonly Member[], query: string): Member[] {
  const q = query.toLowerCase();
  return candidates.filter(
    (m) => m.name.toLowerCase().includes(q) || m.nameEn.toLowerCase().includes(q) || m.id.toLowerCase().includes(q),
  );
}

// Replaces the text from the "@" up to the caret with "@name ".
export function insertMention(text: string, at: number, caret: number, name: string): { text: string; caret: number } {
  const inserted = `@${name} `;
  return { text: text.slice(0, at) + inserted + text.slice(caret), caret: at + inserted.length };
}

// Which highlighted item the arrow keys move to, wrapping at both ends.
export function moveHighlight(index: number, count: number, step: 1 | -1): number {
  if (count <= 0) return 0;
  return (index + step + count) % count;
}
