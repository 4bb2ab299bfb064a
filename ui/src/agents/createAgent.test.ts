import { describe, expect, it } from 'vitest';
import {
  AGENT_ICONS,
  buildRecord,
  canSave,
  choosePermissionMode,
  defaultForm,
} from './createAgent';
import { folderNameFromPath, folderNameFromRelativePaths } from '../folders';

describe('create-agent form', () => {
  it('offers the twelve icons, the joined ones with U+200D', () => {
    expect(AGENT_ICONS).toHaveLength(12);
    expect([...AGENT_ICONS[0]].map((c) => c.codePointAt(0)!.toString(16))).toEqual(['1f9d1', '200d', '1f4bb']);
    expect(AGENT_ICONS.filter((i) => i.includes('\u200D'))).toHaveLength(6);
    expect(defaultForm().icon).toBe(AGENT_ICONS[0]);
  });

  it.each([
    ['', false, false],
    ['   ', false, false],
    [' Ada ', false, true],
    ['Ada', true, false],
  ])('name %j while saving=%s can be saved: %s', (name, saving, expected) => {
    expect(canSave({ ...defaultForm(), name }, saving)).toBe(expected);
  });

  it('builds the record trimmed, in key order, without an empty folder', () => {
    const record = buildRecord({ ...defaultForm(), name: ' Ada ', description: ' d ', knowledgeBasePath: '  ' });
    expect(JSON.stringify(record)).toBe(
      '{"name":"Ada","description":"d","icon":"🧑‍💻","permissions":{"fileAccess":"inherit","networkAccess":"inherit"}}',
    );
    expect(Object.keys(buildRecord({ ...defaultForm(), name: 'A', knowledgeBasePath: ' kb ' }))).toEqual([
      'name',
      'description',
      'icon',
      'knowledgeBasePath',
      'permissions',
    ]);
  });

  it('resets the selections when going back to inherit, keeps them for custom', () => {
    let form = choosePermissionMode(defaultForm(), 'custom');
    form = { ...form, fileAccess: 'project' };
    expect(buildRecord({ ...form, name: 'A' }).permissions).toEqual({ fileAccess: 'project', networkAccess: 'inherit' });
    form = choosePermissionMode(form, 'inherit');
    expect(buildRecord({ ...form, name: 'A' }).permissions).toEqual({ fileAccess: 'inherit', networkAccess: 'inherit' });
    form = choosePermissionMode(form, 'custom');
    expect(form.fileAccess).toBe('inherit');
  });

  it('takes the folder’s own name', () => {
    expect(folderNameFromRelativePaths(['notes/a/b.md', 'notes/c.md'])).toBe('notes');
    expect(folderNameFromRelativePaths([])).toBeNull();
    expect(folderNameFromPath('/home/u/Vault/')).toBe('Vault');
    expect(folderNameFromPath('C:\\Users\\u\\kb')).toBe('kb');
    expect(folderNameFromPath('')).toBeNull();
  });
});
