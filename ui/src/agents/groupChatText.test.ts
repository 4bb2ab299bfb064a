import { describe, expect, it } from 'vitest';
import { formatMessageTime, insertMention, matchingMembers, mentionQuery, moveHighlight, type Member } from './groupChatText';

const members: Member[] = [
  { id: 'ling', name: '小灵', nameEn: 'Ling', icon: '✨', color: '#60a5fa' },
  { id: 'cc', name: 'CC', nameEn: 'CC', icon: '🏗️', color: '#34d399' },
  { id: 'hermes', name: '小黑', nameEn: 'Hei', icon: '🧬', color: '#a78bfa' },
  { id: 'codex', name: 'Codex', nameEn: 'Codex', icon: '📝', color: '#f472b6' },
  { id: 'flash', name: '闪电', nameEn: 'Flash', icon: '🔌', color: '#fbbf24' },
  { id: 'feishu-bot', name: '飞书', nameEn: 'Feishu', icon: '💬', color: '#3b82f6' },
  { id: 'wechat-bot', name: '微信', nameEn: 'WeChat', icon: '💬', color: '#10b981' },
];

describe('formatMessageTime', () => {
  const now = new Date(2026, 2, 16, 10, 0).getTime();
  it.each([
    [new Date(2026, 2, 16, 0, 0).getTime(), '00:00'],
    [new Date(2026, 2, 15, 9, 5).getTime(), '昨天 09:05'],
    [new Date(2026, 2, 15, 23, 59).getTime(), '昨天 23:59'],
    [new Date(2026, 2, 14, 9, 5).getTime(), '03/14 09:05'],
    [new Date(2025, 11, 31, 18, 30).getTime(), '12/31 18:30'],
  ])('%s', (ts, expected) => {
    expect(formatMessageTime(ts, now, '昨天')).toBe(expected);
  });
  it('counts calendar days across a month boundary', () => {
    expect(formatMessageTime(new Date(2026, 1, 28, 8, 0).getTime(), new Date(2026, 2, 1, 1, 0).getTime(), 'Yesterday')).toBe(
      'Yesterday 08:00',
    );
  });
});

describe('mentionQuery', () => {
  it.each([
    ['@', null, { at: 0, query: '' }],
    ['@co', null, { at: 0, query: 'co' }],
    ['hi @小', null, { at: 3, query: '小' }],
    ['@co ', null, null],
    ['mail@co', null, null],
    ['说@co', null, null],
    ['，@co', null, { at: 1, query: 'co' }],
    ['no mention', null, null],
    ['@cc and @co', 3, { at: 0, query: 'cc' }],
    ['@cc and @co', 4, null],
    ['@a\u3000b', null, null],
  ] as const)('%s (caret %s)', (text, caret, expected) => {
    expect(mentionQuery(text, caret)).toEqual(expected);
  });
});

describe('completion', () => {
  it('lists all seven for an empty query and narrows by name, English name or id', () => {
    expect(matchingMembers(members, '')).toHaveLength(7);
    expect(matchingMembers(members, 'co').map((m) => m.id)).toEqual(['codex']);
    expect(matchingMembers(members, 'E').map((m) => m.id)).toEqual(['hermes', 'codex', 'feishu-bot', 'wechat-bot']);
    expect(matchingMembers(members, '小').map((m) => m.id)).toEqual(['ling', 'hermes']);
    expect(matchingMembers(members, 'xyz')).toEqual([]);
  });
  it('inserts "@name " over the query and keeps the rest', () => {
    expect(insertMention('hi @co tail', 3, 6, 'Codex')).toEqual({ text: 'hi @Codex  tail', caret: 10 });
  });
  it('wraps the highlight at both ends', () => {
    expect(moveHighlight(0, 7, -1)).toBe(6);
    expect(moveHighlight(6, 7, 1)).toBe(0);
  });
});
