import { describe, expect, it } from 'vitest';
import { gate, matchRoute, resolveRedirect, routes } from './routes';

describe('route table', () => {
  it('hides the bars exactly on onboarding and the legacy chat', () => {
    expect(routes.filter((r) => r.hideAppChrome).map((r) => r.path)).toEqual(['/onboarding', '/chat/legacy']);
    expect(new Set(routes.map((r) => r.path)).size).toBe(routes.length);
  });

  it.each([
    ['/chat', 'Chat'],
    ['/chat?agent=cc', 'Chat'],
    ['/chat/legacy', 'LegacyChat'],
    ['/chat/legacy?x=1#top', 'LegacyChat'],
    ['/agents/create', 'CreateAgent'],
    ['/model-config', 'ModelConfig'],
    ['/chat/', null],
    ['/', null],
    ['/nowhere', null],
  ])('matches %s to %s', (path, name) => {
    expect(matchRoute(path)?.name ?? null).toBe(name);
  });

  it('redirects "/" to the office, keeping the query, and nothing else', () => {
    expect(resolveRedirect('/')).toBe('/office');
    expect(resolveRedirect('/?a=1')).toBe('/office?a=1');
    expect(resolveRedirect('/settings')).toBe('/settings');
    expect(resolveRedirect('/office/')).toBe('/office/');
  });
});

describe('first-run gate', () => {
  // [target, current, marker, expected]
  const cases: [string, string | null, string | null, string][] = [
    ['/office', null, null, '/onboarding'],
    ['/settings', null, null, '/onboarding'],
    ['/nowhere', null, null, '/onboarding'],
    ['/onboarding', null, null, '/onboarding'],
    ['/onboarding?step=2', '/office', null, '/onboarding?step=2'],
    ['/office', null, 'TRUE', '/onboarding'],
    ['/office', null, '1', '/onboarding'],
    ['/office', null, ' true', '/onboarding'],
    ['/office', null, '"true"', '/onboarding'],
    ['/office', null, '', '/onboarding'],
    ['/office', null, 'true', '/office'],
    ['/onboarding', '/office', 'true', '/onboarding'],
    ['/nowhere', '/office', 'true', '/nowhere'],
    ['/chat?agent=cc', '/office', 'true', '/chat?agent=cc'],
    // Same path as the current one proceeds, whatever the query and the marker.
    ['/chat?agent=ling', '/chat?agent=cc', null, '/chat?agent=ling'],
    ['/chat/legacy', '/chat', null, '/onboarding'],
  ];
  it.each(cases)('gate(%s, from %s, marker %j) -> %s', (target, current, marker, expected) => {
    expect(gate(target, current, marker)).toBe(expected);
  });
});
