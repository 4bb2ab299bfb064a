import { useEffect, useRef, useState } from 'preact/hooks';
import type { Route } from './routes';
import { pageFor } from './pages';

export const FADE_MS = 200;

// Shows the current page with an out-in cross-fade: the old page fades out,
// then the new one fades in. A route change during the fade-out only changes
// which page comes in.
export function PageHost({ route }: { route: Route | null }) {
  const [shown, setShown] = useState<Route | null>(route);
  const [phase, setPhase] = useState<'idle' | 'leaving' | 'entering'>('idle');
  const latest = useRef(route);
  const leaveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  latest.current = route;

  useEffect(() => {
    if (route === shown || leaveTimer.current !== null) return;
    setPhase('leaving');
    leaveTimer.current = setTimeout(() => {
      leaveTimer.current = null;
      setShown(latest.current);
      setPhase('entering');
    }, FADE_MS);
  }, [route, shown]);

  useEffect(() => {
    if (phase !== 'entering') return;
    const timer = setTimeout(() => setPhase('idle'), FADE_MS);
    return () => clearTimeout(timer);
  }, [phase]);

  useEffect(
    () => () => {
      if (leaveTimer.current !== null) clearTimeout(leaveTimer.current);
    },
    [],
  );

  if (!shown) return null;
  const Page = pageFor(shown.page);
  return (
    <div key={shown.name} class={`page-host page-host--${phase}`} data-testid={`page-${shown.name}`}>
      <Page />
    </div>
  );
}
