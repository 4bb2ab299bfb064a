import { useLayoutEffect, useRef } from 'preact/hooks';
import type { BodyStore } from './chatModel';

// A reply's rendered body. The HTML comes from the service's Markdown
// renderer (an allow-list of tags, all text escaped). Pieces are appended to
// the DOM once; only the open tail is replaced, at most once per frame, so
// the cost of a streamed piece does not grow with the reply.
export function MessageBody({ body, onGrow }: { body: BodyStore; onGrow?: () => void }) {
  const settledRef = useRef<HTMLDivElement>(null);
  const tailRef = useRef<HTMLDivElement>(null);
  const growRef = useRef(onGrow);
  growRef.current = onGrow;

  // A layout effect: the body is in the DOM before the list measures itself
  // to scroll to the bottom.
  useLayoutEffect(() => {
    let shown = 0; // pieces in the DOM
    let shownTail = '';
    let fresh: HTMLDivElement[] = [];
    let generation = body.generation;
    let frame = 0;
    // The first drawing is part of the page's own; only growth afterwards
    // may pull the view down (and force a layout to measure it).
    const draw = (grown: boolean) => {
      frame = 0;
      const settled = settledRef.current;
      const tail = tailRef.current;
      if (!settled || !tail) return;
      if (generation !== body.generation) {
        fresh = [];
        settled.innerHTML = '';
        shown = 0;
        generation = body.generation;
      }
      // Pieces drawn by the previous frame have been laid out: from now on,
      // off screen, layout and paint skip them, holding their measured size.
      // (All heights read before any change: one layout, not one per piece.)
      const heights = fresh.map((piece) => piece.offsetHeight);
      fresh.forEach((piece, i) => {
        piece.style.containIntrinsicSize = `auto ${heights[i]}px`;
        piece.className = 'md-piece md-skippable';
      });
      fresh = [];
      for (; shown < body.pieces.length; shown++) {
        const piece = document.createElement('div');
        piece.className = 'md-piece';
        piece.innerHTML = body.pieces[shown];
        settled.appendChild(piece);
        fresh.push(piece);
      }
      if (body.tail !== shownTail) {
        tail.innerHTML = body.tail;
        shownTail = body.tail;
      }
      if (grown) growRef.current?.();
    };
    const stop = body.subscribe(() => {
      if (!frame) frame = requestAnimationFrame(() => draw(true));
    });
    draw(false);
    return () => {
      stop();
      if (frame) cancelAnimationFrame(frame);
    };
  }, [body]);

  return (
    <div class="md-body" data-testid="message-markdown">
      <div ref={settledRef} />
      <div ref={tailRef} />
    </div>
  );
}
