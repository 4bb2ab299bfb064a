import { describe, expect, it } from 'vitest';
import { catalogs, interpolate, translate, type Catalog, type Locale } from './i18n';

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
