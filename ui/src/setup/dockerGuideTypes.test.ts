import { describe, expect, it } from 'vitest';
import { buildArea } from './dockerGuideTypes';

describe('docker guide build area', () => {
  it('shows the first matching case', () => {
    const built = { built: true, tag: 'orlinde:latest' };
    const none = { built: false, tag: 'orlinde:latest' };
    expect(buildArea({ build: 'idle', image: null })).toBe('ready');
    expect(buildArea({ build: 'idle', image: none })).toBe('ready');
    expect(buildArea({ build: 'idle', image: built })).toBe('built');
    expect(buildArea({ build: 'building', image: built })).toBe('building');
    expect(buildArea({ build: 'checking', image: null })).toBe('checking');
    expect(buildArea({ build: 'done', image: none })).toBe('built');
    expect(buildArea({ build: 'error', image: built })).toBe('built');
    expect(buildArea({ build: 'error', image: null })).toBe('error');
  });
});
