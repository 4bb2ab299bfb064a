// History-based navigation over the route table. Every navigation, including
// back/forward, passes the "/" redirect and then the first-run gate; the
// history itself is injected so the rules can be tested without a browser.
import { computed, signal, type ReadonlySignal } from '@preact/signals';
import { gate, matchRoute, pathOf, resolveRedirect, splitPath, type Route } from './routes';

export interface HistoryLike {
  // The address as pathname + search.
  currentUrl(): string;
  push(url: string): void;
  replace(url: string): void;
  onPop(fn: () => void): void;
}

export interface NavigateOptions {
  replace?: boolean;
}

export class Router {
  private readonly currentSig = signal<string | null>(null);
  readonly current: ReadonlySignal<string | null> = this.currentSig;
  readonly route: ReadonlySignal<Route | null> = computed(() =>
    this.currentSig.value === null ? null : matchRoute(this.currentSig.value),
  );

  constructor(
    private readonly history: HistoryLike,
    private readonly marker: () => string | null,
  ) {}

  // Shows the page of the address the window was opened on. The desktop host
  // opens "/index.html", which stands for "/".
  start(): void {
    const url = this.history.currentUrl();
    const { path, query } = splitPath(url);
    const initial = path === '/index.html' ? '/' + query : url;
    this.navigate(initial, { replace: true });
    this.history.onPop(() => this.afterPop());
  }

  navigate(to: string, options: NavigateOptions = {}): void {
    const current = this.currentSig.value;
    const final = gate(resolveRedirect(to), current, this.marker());
    if (final === current && final === this.history.currentUrl()) return;
    if (options.replace || final === current) this.history.replace(final);
    else this.history.push(final);
    this.currentSig.value = final;
  }

  private afterPop(): void {
    const url = this.history.currentUrl();
    const final = gate(resolveRedirect(url), this.currentSig.value, this.marker());
    if (final !== url) this.history.replace(final);
    this.currentSig.value = final;
  }

  currentPath(): string | null {
    const c = this.currentSig.value;
    return c === null ? null : pathOf(c);
  }
}

export function browserHistory(): HistoryLike {
  return {
    currentUrl: () => window.location.pathname + window.location.search,
    push: (url) => window.history.pushState(null, '', url),
    replace: (url) => window.history.replaceState(null, '', url),
    onPop: (fn) => window.addEventListener('popstate', fn),
  };
}
