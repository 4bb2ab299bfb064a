import { useEffect, useState } from 'preact/hooks';
import { invoke, listen } from '../bridge';
import type { GatewayView } from './settingsTypes';

// The gateway store's view, following its change event.
export function useGatewayView(): [GatewayView | null, (v: GatewayView) => void] {
  const [view, setView] = useState<GatewayView | null>(null);
  useEffect(() => {
    let alive = true;
    const stop = listen('models.gatewayChanged', (p) => alive && setView(p as GatewayView));
    invoke<GatewayView>('models.gatewayState').then((v) => alive && setView(v), () => {});
    return () => {
      alive = false;
      stop();
    };
  }, []);
  return [view, setView];
}
