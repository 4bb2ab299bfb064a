import { describe, expect, it } from 'vitest';
import { PAGE_BUTTONS, isActive, languageButton, modeButton, officeSwitch } from './bars';

describe('top bar', () => {
  it.each([
    ['/office', ['/office']],
    ['/chat', ['/chat']],
    // "/chat/legacy" hides the bars, but the rule is a prefix match all the same.
    ['/chat/legacy', ['/chat']],
    ['/tasks', ['/tasks']],
    ['/agents/create', []],
  ])('on %s the active buttons are %j', (path, active) => {
    expect(PAGE_BUTTONS.filter((b) => isActive(path, b.target)).map((b) => b.target)).toEqual(active);
  });

  it('switches between the office and the classic chat', () => {
    expect(officeSwitch('/office')).toEqual({ icon: '💬', key: 'nav.switchLegacy', target: '/chat/legacy', highlighted: true });
    expect(officeSwitch('/tasks').target).toBe('/office');
    expect(officeSwitch('/tasks').icon).toBe('🏢');
  });

  it('toggles the connection mode and the language', () => {
    expect(modeButton('gateway')).toEqual({ icon: '☁️', key: 'gateway.modeGateway', gateway: true, next: 'local' });
    expect(modeButton('local').next).toBe('gateway');
    expect(modeButton('anything').icon).toBe('💻');
    const once = languageButton('zh-CN');
    expect(once).toEqual({ label: 'EN', next: 'en' });
    expect(languageButton(once.next)).toEqual({ label: '中文', next: 'zh-CN' });
  });
});
