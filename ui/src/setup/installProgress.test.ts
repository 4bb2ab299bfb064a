import { describe, expect, it } from 'vitest';
import { badgeText, barPercent, barText, componentLabel, failedRows, isShown, noticeIcon } from './installProgress';

describe('installation widget decisions', () => {
  it('labels components and notices', () => {
    expect(['python', 'node', 'agents', 'queue', 'docker'].map(componentLabel)).toEqual([
      'Python',
      'Node.js',
      'Orlinde Agents',
      '📋 安装队列',
      'docker',
    ]);
    expect(['Python', 'Node.js', 'Agents', 'Hermes'].map(noticeIcon)).toEqual(['🐍', '🟢', '🤖', '✅']);
  });

  it('draws the bar at max(1, percent) and says 完成 when done', () => {
    expect(barPercent(0)).toBe(1);
    expect(barPercent(-3)).toBe(1);
    expect(barPercent(NaN)).toBe(1);
    expect(barPercent(57)).toBe(57);
    expect(barText({ phase: 'downloading', percent: 0 })).toBe('1%');
    expect(barText({ phase: 'done', percent: 30 })).toBe('完成');
    expect(badgeText(100)).toBe('完成');
    expect(badgeText(0)).toBe('1%');
  });

  it('shows while started or while a notice lives, and lists failed rows', () => {
    expect(isShown(null)).toBe(false);
    expect(isShown({ started: false, notifications: [] })).toBe(false);
    expect(isShown({ started: false, notifications: [{ agentName: 'Python', version: '', timestamp: 1 }] })).toBe(true);
    const row = (name: string, status: 'done' | 'failed') => ({ name, status, phase: '', percent: 0, message: '', result: null });
    const view = {
      started: true,
      currentComponent: '',
      phase: 'done',
      percent: 100,
      message: '',
      summary: null,
      results: [],
      error: null,
      rows: [row('python', 'done'), row('node', 'failed')],
      notifications: [],
      running: false,
      revision: 1,
    };
    expect(failedRows(view).map((r) => r.name)).toEqual(['node']);
  });
});
