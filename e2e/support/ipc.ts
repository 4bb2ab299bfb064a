// Calls a bridge command as a page does, with the page's invoke key.
import type { Page } from '@playwright/test';

export async function ipc<T = unknown>(page: Page, cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const reply = await page.evaluate(
    async ([cmd, args]) => {
      const w = window as unknown as { __e2ePage?: string; __e2eSeq?: number };
      w.__e2ePage ??= crypto.randomUUID();
      w.__e2eSeq = (w.__e2eSeq ?? 0) + 1;
      const key = document.querySelector('meta[name="orlinde-invoke-key"]')?.getAttribute('content');
      const res = await fetch('/ipc', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Orlinde-Page': w.__e2ePage, 'X-Orlinde-Seq': String(w.__e2eSeq) },
        body: JSON.stringify({ id: w.__e2eSeq, cmd, args, key }),
      });
      return JSON.parse(await res.text());
    },
    [cmd, args] as const,
  );
  if (!reply.ok) throw new Error(`${cmd}: ${JSON.stringify(reply.error)}`);
  return reply.value as T;
}
