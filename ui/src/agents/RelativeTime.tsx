import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { t } from '../i18n';
import { relativeTime } from './chatModel';

// One clock for every time label on the page: it ticks while a label is
// shown, so "just now" turns into "1 minute ago" without a redraw of the
// messages around it.
const TICK_MS = 15_000;
const clock = signal(Date.now());
let users = 0;
let timer: ReturnType<typeof setInterval> | null = null;

function useClock(): number {
  useEffect(() => {
    if (users++ === 0) {
      clock.value = Date.now();
      timer = setInterval(() => (clock.value = Date.now()), TICK_MS);
    }
    return () => {
      if (--users === 0 && timer !== null) {
        clearInterval(timer);
        timer = null;
      }
    };
  }, []);
  const now = clock.value;
  return timer === null ? Date.now() : now;
}

export function RelativeTime({ timestamp }: { timestamp: number }) {
  const time = relativeTime(timestamp, useClock());
  return (
    <span data-testid="message-time">{t(time.key, time.n === undefined ? undefined : { n: time.n })}</span>
  );
}
