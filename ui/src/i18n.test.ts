import { describe, expect, it } from 'vitest';
import { catalogs, errorText, interpolate, locale, translate, type Catalog, type Locale } from './i18n';
import { formatTime } from './profile/profileFormat';

const fixture: Record<Locale, Catalog> = {
  'zh-CN': {
    chat: { minutesAgo: '{n} 分钟前' },
    office: { agents: { cc: { name: 'CC' } } },
    vault: { indexed: '已索引 {count} 个文件' },
  },
  en: {
    chat: { minutesAgo: '{n} min ago', onlyEnglish: 'English only' },
    office: { agents: { cc: { name: 'CC', role: 'Coder' } } },
    vault: { indexed: 'Indexed ({count} files)' },
  },
};

describe('translate', () => {
  it.each([
    ['zh-CN', 'chat.minutesAgo', { n: 5 }, '5 分钟前'],
    ['en', 'chat.minutesAgo', { n: 5 }, '5 min ago'],
    ['zh-CN', 'office.agents.cc.name', undefined, 'CC'],
    ['zh-CN', 'office.agents.cc.role', undefined, 'Coder'],
    ['zh-CN', 'chat.onlyEnglish', undefined, 'English only'],
    ['zh-CN', 'chat.nothing', undefined, 'chat.nothing'],
    ['en', 'office.agents', undefined, 'office.agents'],
    ['en', 'office.agents.cc.name.deeper', undefined, 'office.agents.cc.name.deeper'],
    ['zh-CN', 'vault.indexed', { count: 1200 }, '已索引 1200 个文件'],
  ] as const)('%s %s %j -> %s', (locale, key, values, expected) => {
    expect(translate(fixture, locale, key, values)).toBe(expected);
  });
});

describe('interpolate', () => {
  it('fills every named placeholder and leaves unknown ones visible', () => {
    expect(interpolate('{a}+{a}={b} {c}', { a: 1, b: 'two' })).toBe('1+1=two {c}');
    expect(interpolate('no placeholders {x}')).toBe('no placeholders {x}');
    expect(interpolate('{n}', { n: 0 })).toBe('0');
    expect(interpolate('{n}', { n: '$&' })).toBe('$&');
  });
});

describe('bundled catalogs', () => {
  it('name the product in both languages and fill placeholders', () => {
    expect(translate(catalogs, 'zh-CN', 'app.title')).toBe('Orlinde');
    expect(translate(catalogs, 'en', 'app.title')).toBe('Orlinde');
    expect(translate(catalogs, 'zh-CN', 'chat.minutesAgo', { n: 5 })).toBe('5 分钟前');
    expect(translate(catalogs, 'en', 'chat.minutesAgo', { n: 5 })).toBe('5 min ago');
  });
});

// Service failures arrive as a code with values; the page shows the catalog
// text in the interface's language, whatever language the service wrote.
describe('errorText', () => {
  const cases: [Locale, unknown, string][] = [
    ['en', { name: 'StoreFullError', message: '本地存储空间已满', code: 'QUOTA_EXCEEDED' }, 'Local storage is full'],
    ['zh-CN', { name: 'StoreFullError', message: '本地存储空间已满', code: 'QUOTA_EXCEEDED' }, '本地存储空间已满'],
    [
      'en',
      {
        code: 'INVALID_AGENT_FIELD',
        message: '智能体名称不能超过 30 个字符',
        field: 'name',
        params: { field: 'name', reason: 'tooLong', max: 30 },
      },
      'Agent name cannot exceed 30 characters',
    ],
    [
      'zh-CN',
      { code: 'INVALID_AGENT_FIELD', message: '…', params: { field: 'permissions.fileAccess', reason: 'notAllowed', value: 'x' } },
      '无效的文件访问权限: x',
    ],
    ['en', { code: 'DIR_NOT_FOUND', message: '目录不存在: /p', params: { path: '/p' } }, 'Folder not found: /p'],
    ['en', { code: 'EMPTY_FOLDER', message: '…', params: { path: '/p' } }, 'The folder is empty: there are no files to analyse in /p'],
    ['en', { code: 'PATH_OUTSIDE_PROJECT', message: '路径被安全策略拒绝', resource: '/x' }, 'The file path is outside the project folder (safety level: project)'],
    // A code without a text: the service's own words in Chinese, the code in English.
    ['zh-CN', { code: 'SOMETHING_NEW', message: '新的错误' }, '新的错误'],
    ['en', { code: 'SOMETHING_NEW', message: '新的错误' }, 'The operation failed (SOMETHING_NEW)'],
  ];
  it.each(cases)('%s %j', (lang, error, expected) => {
    locale.value = lang;
    expect(errorText(error)).toBe(expected);
  });
});

describe('formatTime', () => {
  it('follows the interface language, not the browser', () => {
    const at = new Date(2026, 11, 14, 1, 17, 53).getTime();
    expect(formatTime(at, 'zh-CN')).toBe('2026/12/14 01:17:53');
    expect(formatTime(at, 'en')).toBe('12/14/2026, 1:17:53 AM');
  });
});
