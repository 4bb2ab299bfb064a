import { describe, expect, it } from 'vitest';
import { agentIcon, agentName, barColor, barWidth, firstOf, percentLabel, projectTypeLabel } from './profileFormat';

describe('role bars', () => {
  it.each([
    [0.02, 5, '#ef4444', '2%'],
    [0.05, 5, '#ef4444', '5%'],
    [0.399, 39.9, '#ef4444', '40%'],
    [0.4, 40, '#eab308', '40%'],
    [0.69, 69, '#eab308', '69%'],
    [0.7, 70, '#22c55e', '70%'],
    [1, 100, '#22c55e', '100%'],
  ])('confidence %s', (c, width, color, label) => {
    expect(barWidth(c)).toBeCloseTo(width);
    expect(barColor(c)).toBe(color);
    expect(percentLabel(c)).toBe(label);
  });
});

describe('labels', () => {
  it('names and icons of recommended agents', () => {
    expect(agentName('闪电 (电力专家)')).toBe('闪电');
    expect(agentName('小灵（调度官）')).toBe('小灵');
    expect(agentName('Plain')).toBe('Plain');
    const icons = ['闪电 (电力专家)', 'CC (架构师)', 'Codex (编码员)', '小黑 (研究员)', '小灵 (调度官)', 'Other'].map(
      agentIcon,
    );
    expect(icons).toEqual(['⚡', '🏗️', '📝', '🧬', '✨', '🤖']);
  });
  it('project type and overflow counts', () => {
    expect(projectTypeLabel('power-engineering')).toBe('power engineering');
    expect(projectTypeLabel('software-development')).toBe('software development');
    expect(projectTypeLabel(undefined)).toBe('—');
    expect(firstOf([1, 2, 3, 4, 5, 6, 7], 5)).toEqual({ shown: [1, 2, 3, 4, 5], more: '+2' });
    expect(firstOf([1], 5).more).toBeNull();
  });
});
