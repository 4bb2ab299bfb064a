// Which clicked links leave the window for the system's default handler: a
// `target="_blank"` link to a web, mail or phone address. Everything else is
// left to the page.
import { openLink } from '../native';

const EXTERNAL = /^(https?:\/\/|mailto:|tel:)/;

export function externalLinkUrl(target: string | null, href: string | null): string | null {
  if (target !== '_blank' || !href) return null;
  const url = href.trim();
  return EXTERNAL.test(url) ? url : null;
}

export function installLinkOpener(root: Document = document): void {
  root.addEventListener('click', (event) => {
    if (event.defaultPrevented || !(event.target instanceof Element)) return;
    const anchor = event.target.closest('a');
    if (!anchor) return;
    const url = externalLinkUrl(anchor.getAttribute('target'), anchor.getAttribute('href'));
    if (!url) return;
    event.preventDefault();
    openLink(url).catch((err) => console.warn('[links] open failed', err));
  });
}
