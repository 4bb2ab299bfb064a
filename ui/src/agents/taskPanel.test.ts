import { describe, expect, it } from 'vitest';
import { clockTime, sectionsFor } from './taskPanel';

describe('task panel', () => {
  it.each([
    ['all', true, true],
    ['running', true, false],
    ['completed', false, true],
  ] as const)('filter %s shows active=%s history=%s', (filter, active, history) => {
    expect(sectionsFor(filter)).toEqual({ active, history });
  });

  it('reads local time as HH:MM', () => {
    expect(clockTime(new Date(2026, 0, 2, 9, 5).getTime())).toBe('09:05');
    expect(clockTime(new Date(2026, 0, 2, 23, 59, 59).getTime())).toBe('23:59');
    expect(clockTime(new Date(2026, 0, 2, 0, 0).getTime())).toBe('00:00');
  });
});
