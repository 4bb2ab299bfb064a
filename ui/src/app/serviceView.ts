// Load-then-listen for a page that draws a service's view. The service owns
// the state; the page asks for the current view once and redraws on the
// service's change event. Replies and events travel apart (over HTTP a reply
// may arrive after the event of a later change), so every view carries a
// `revision` and only a view at least as new as the one shown is taken.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen, onResync, type BridgeError, type EventHandler } from '../bridge';

export interface Revisioned {
  revision: number;
}

export interface ViewSource {
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, fn: EventHandler): () => void;
  // Runs `fn` when change events may have been missed.
  onResync?(fn: () => void): () => void;
}

const bridgeSource: ViewSource = { invoke, listen, onResync };

function revisionOf(view: unknown): number {
  const r = (view as { revision?: unknown } | null)?.revision;
  return typeof r === 'number' && Number.isFinite(r) ? r : 0;
}

// One subscription: listens first (so no change between the load and the
// subscription is missed), then loads. `accept` takes views from the page's
// own calls through the same filter. When events may have been missed (the
// event stream broke), the view is loaded again with `reload` (by default
// the same command; null for a page that must not be reloaded under the
// user's hands).
export class ServiceViewWatch<V> {
  private newest = -Infinity;
  private stopped = false;
  private unlisten: () => void;
  private unresync: () => void = () => {};

  constructor(
    command: string,
    event: string,
    private onView: (view: V) => void,
    onError: (error: BridgeError) => void = () => {},
    source: ViewSource = bridgeSource,
    args: Record<string, unknown> = {},
    reload: string | null = command,
  ) {
    this.unlisten = source.listen(event, (payload) => this.accept(payload as V));
    const load = (cmd: string) =>
      source.invoke<V>(cmd, args).then(
        (v) => this.accept(v),
        (e: BridgeError) => {
          if (!this.stopped) onError(e);
        },
      );
    // After a break the host may be a new run (an update restarts it), whose
    // revisions start again from 1: what it says from then on is newest.
    if (reload !== null && source.onResync)
      this.unresync = source.onResync(() => {
        this.newest = -Infinity;
        void load(reload);
      });
    load(command);
  }

  accept(view: V): void {
    if (this.stopped || view === null || typeof view !== 'object') return;
    const r = revisionOf(view);
    if (r < this.newest) return;
    this.newest = r;
    this.onView(view);
  }

  stop(): void {
    this.stopped = true;
    this.unlisten();
    this.unresync();
  }
}

export interface ServiceView<V> {
  view: V | null;
  // For the views that the page's own calls answer with.
  accept: (view: V) => void;
  error: BridgeError | null;
}

// The newest view each command has given in this page. With `drawLast`, a
// page shown again draws at once from what it last knew while its load is
// under way (the load or a change event then replaces it; an older one never
// does). Not for pages that copy the first view into fields being edited.
const lastViews = new Map<string, Revisioned>();

export function useServiceView<V extends Revisioned>(
  command: string,
  event: string,
  options: { drawLast?: boolean; reload?: string | null } = {},
): ServiceView<V> {
  const drawLast = options.drawLast === true;
  const reload = options.reload === undefined ? command : options.reload;
  const [view, setView] = useState<V | null>(() =>
    drawLast ? ((lastViews.get(command) as V | undefined) ?? null) : null,
  );
  const [error, setError] = useState<BridgeError | null>(null);
  const watch = useRef<ServiceViewWatch<V> | null>(null);
  useEffect(() => {
    const shown = (v: V) => {
      lastViews.set(command, v);
      setView(v);
    };
    const w = new ServiceViewWatch<V>(command, event, shown, setError, bridgeSource, {}, reload);
    const cached = drawLast ? (lastViews.get(command) as V | undefined) : undefined;
    if (cached) w.accept(cached);
    watch.current = w;
    return () => {
      w.stop();
      if (watch.current === w) watch.current = null;
    };
  }, [command, event, drawLast, reload]);
  const accept = useRef((next: V) => watch.current?.accept(next)).current;
  return { view, accept, error };
}
