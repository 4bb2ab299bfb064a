import { describe, expect, it } from 'vitest';
import { afterConfirm, confirmArgs, effectiveFileAccess, type Choice } from './safetyGuide';

describe('safety guide choices', () => {
  const panel: Choice = { level: 'custom', fileAccess: 'app', networkAccess: 'local' };

  it('sends the panel only for custom, and the folder only when changed', () => {
    expect(confirmArgs({ ...panel, level: 'strict' }, null)).toEqual({ level: 'strict' });
    expect(confirmArgs(panel, null)).toEqual({ level: 'custom', fileAccess: 'app', networkAccess: 'local' });
    expect(confirmArgs({ ...panel, level: 'standard' }, '/srv/p')).toEqual({ level: 'standard', projectDirectory: '/srv/p' });
  });

  it('shows the project folder for the choices that apply "project"', () => {
    const rows: [Choice, string][] = [
      [{ ...panel, level: 'standard' }, 'project'],
      [{ ...panel, level: 'basic' }, 'all'],
      [{ ...panel, level: 'strict' }, 'app'],
      [panel, 'app'],
      [{ ...panel, fileAccess: 'project' }, 'project'],
    ];
    for (const [choice, access] of rows) expect(effectiveFileAccess(choice)).toBe(access);
  });

  it('returns to the settings only when it came from there', () => {
    expect(afterConfirm('?from=settings')).toBe('/settings');
    expect(afterConfirm('')).toBe('/auto-tasks');
    expect(afterConfirm('?from=elsewhere')).toBe('/auto-tasks');
  });
});
