import { describe, expect, it } from 'vitest';
import { costText, flowText, groupedCount } from './format';

describe('usage texts', () => {
  it.each([
    [0, '0'],
    [999, '999'],
    [1000, '1,000'],
    [1234567, '1,234,567'],
    [1234.6, '1,235'],
    [Number.NaN, '0'],
  ])('groups %s as %s', (n, text) => expect(groupedCount(n)).toBe(text));

  it.each([
    [0, '$0.0000'],
    [0.5, '$0.5000'],
    [1.23456, '$1.2346'],
    [12345.6, '$12345.6000'],
    [Number.POSITIVE_INFINITY, '$0.0000'],
  ])('cost %s as %s', (n, text) => expect(costText(n)).toBe(text));

  it('flow messages prefer the text as it is', () => {
    const t = (k: string) => `<${k}>`;
    expect(flowText(t, { messageKey: 'gateway.connectionSuccess', suffix: ' (v1.2)', message: '' })).toBe(
      '<gateway.connectionSuccess> (v1.2)',
    );
    expect(flowText(t, { messageKey: '', suffix: '', message: 'bad password' })).toBe('bad password');
    expect(flowText(t, { messageKey: '', suffix: '', message: '' })).toBe('');
  });
});
