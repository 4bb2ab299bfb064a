import { describe, expect, it } from 'vitest';
import { Router, type HistoryLike } from './router';

class FakeHistory implements HistoryLike {
  entries: string[];
  index = 0;
  private pop: (() => void) | null = null;
  constructor(initial: string) {
    this.entries = [initial];
  }
  currentUrl() {
    return this.entries[this.index];
  }
  push(url: string) {
    this.entries = this.entries.slice(0, this.index + 1);
    this.entries.push(url);
    this.index++;
  }
  replace(url: string) {
    this.entries[this.index] = url;
  }
  onPop(fn: () => void) {
    this.pop = fn;
  }
  back() {
    this.index--;
    this.pop?.();
  }
}

function setup(initial: string, marker: string | null) {
  const history = new FakeHistory(initial);
  const state = { marker };
  const router = new Router(history, () => state.marker);
  router.start();
  return { history, router, state };
}

describe('router', () => {
  it.each([
    ['/', '/onboarding'],
    ['/index.html', '/onboarding'],
    ['/office', '/onboarding'],
    ['/settings?tab=kb', '/onboarding'],
    ['/nowhere', '/onboarding'],
    ['/onboarding', '/onboarding'],
  ])('fresh profile: opening %s lands on %s without extra history', (initial, expected) => {
    const { history, router } = setup(initial, null);
    expect(router.current.value).toBe(expected);
    expect(router.route.value?.name).toBe('Onboarding');
    expect(history.entries).toEqual([expected]);
  });

  it.each([
    ['/', '/office', 'Office'],
    ['/index.html', '/office', 'Office'],
    ['/?token=x', '/office?token=x', 'Office'],
    ['/onboarding', '/onboarding', 'Onboarding'],
    ['/nowhere', '/nowhere', undefined],
  ])('completed profile: opening %s shows %s', (initial, expected, name) => {
    const { router } = setup(initial, 'true');
    expect(router.current.value).toBe(expected);
    expect(router.route.value?.name).toBe(name);
  });

  it('follows the marker once onboarding is finished, and pushes history', () => {
    const { history, router, state } = setup('/', null);
    router.navigate('/settings');
    expect(router.current.value).toBe('/onboarding');
    expect(history.entries).toEqual(['/onboarding']);

    state.marker = 'true';
    router.navigate('/office');
    router.navigate('/chat?agent=cc');
    expect(history.entries).toEqual(['/onboarding', '/office', '/chat?agent=cc']);
    expect(router.route.value?.name).toBe('Chat');

    router.navigate('/chat?agent=cc');
    expect(history.entries).toHaveLength(3);

    history.back();
    expect(router.current.value).toBe('/office');
  });

  it('gates back/forward too', () => {
    const { history, router, state } = setup('/office', 'true');
    router.navigate('/settings');
    router.navigate('/tasks');
    state.marker = null;
    history.back();
    expect(router.current.value).toBe('/onboarding');
    expect(history.currentUrl()).toBe('/onboarding');
  });
});
