// The one router of the page. Pages move only through `navigate`, with the
// paths of the route table.
import { browserHistory, Router, type NavigateOptions } from './router';
import { onboardingMarker } from './session';

export const router = new Router(browserHistory(), () => onboardingMarker.value);

export function navigate(to: string, options?: NavigateOptions): void {
  router.navigate(to, options);
}
