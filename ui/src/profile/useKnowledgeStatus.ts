import { useEffect, useState } from 'preact/hooks';
import { invoke, listen, onResync } from '../bridge';
import type { IndexStatus, WatcherStatus } from './profileTypes';

export const WATCHER_REFRESH_MS = 5000;

const PAUSED: WatcherStatus = {
  mode: 'paused',
  running: false,
  totalEvents: 0,
  lastChangeTime: 0,
  pendingDebounce: 0,
  errorCount: 0,
};

// The program's knowledge index and vault watcher as the profile page shows
// them: the index status as announced, the watcher's status re-read on every
// mode change and every five seconds while the page is open.
export function useKnowledgeStatus(): { index: IndexStatus | null; watcher: WatcherStatus; reindex: () => void } {
  const [index, setIndex] = useState<IndexStatus | null>(null);
  const [watcher, setWatcher] = useState<WatcherStatus>(PAUSED);

  useEffect(() => {
    let alive = true;
    const readWatcher = () =>
      invoke<WatcherStatus>('knowledge.watcherStatus').then(
        (s) => alive && setWatcher(s),
        () => {},
      );
    const readIndex = () =>
      invoke<IndexStatus>('knowledge.status').then(
        (s) => alive && setIndex(s),
        () => {},
      );
    readIndex();
    readWatcher();
    const stopResync = onResync(() => {
      readIndex();
      readWatcher();
    });
    const timer = setInterval(readWatcher, WATCHER_REFRESH_MS);
    const stopIndex = listen('knowledge.statusChanged', (p) => alive && setIndex(p as IndexStatus));
    const stopWatcher = listen('knowledge.watcherStatus', () => readWatcher());
    return () => {
      alive = false;
      clearInterval(timer);
      stopIndex();
      stopWatcher();
      stopResync();
    };
  }, []);

  const reindex = () => {
    if (!index || index.status === 'idle' || index.status === 'indexing') return;
    setIndex({ ...index, status: 'indexing' });
    invoke<IndexStatus>('knowledge.reindex').then(setIndex, () =>
      setIndex((current) => (current ? { ...current, status: 'idle' } : current)),
    );
  };
  return { index, watcher, reindex };
}
