// A break in a page's event stream, under the test's control: the stream the
// page holds ends as a dropped connection ends, and new ones are refused
// until the test lets them through.
import type { Page } from '@playwright/test';

// Breaks the page's event stream as a dropped connection would (the stream
// is closed and the page hears of the error) and refuses new streams until
// the returned function lets them through again.
export async function breakEventStream(page: Page): Promise<() => Promise<void>> {
  await page.route('**/events', (route) => route.abort());
  await page.evaluate(() => {
    const w = window as unknown as { __e2eStreams: EventSource[] };
    for (const s of w.__e2eStreams) {
      if (s.readyState === EventSource.CLOSED) continue;
      s.close();
      s.dispatchEvent(new Event('error'));
    }
  });
  return () => page.unroute('**/events');
}

// Keeps every event stream the page opens within reach of the test.
export async function trackEventStreams(page: Page) {
  await page.addInitScript(() => {
    const Native = window.EventSource;
    const opened: EventSource[] = [];
    (window as unknown as { __e2eStreams: EventSource[] }).__e2eStreams = opened;
    window.EventSource = class extends Native {
      constructor(url: string | URL, init?: EventSourceInit) {
        super(url, init);
        opened.push(this);
      }
    };
  });
}
