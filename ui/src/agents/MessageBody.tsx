import { useLayoutEffect, useRef } from 'preact/hooks';
import { codeGrowth, type BodyStore } from './chatModel';

// Settled pieces are drawn into chunks; a chunk is closed once it holds this
// many pieces or this much HTML, and from the next drawing on it may be
// skipped by layout and paint while off screen. Chunks, not pieces, keep the
// number of elements the browser tracks per frame small for long replies.
const CHUNK_PIECES = 24;
const CHUNK_HTML = 6000;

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
    let open: HTMLDivElement | null = null; // the chunk that still takes pieces
    let openPieces = 0;
    let openHtml = 0;
    let closed: HTMLDivElement[] = []; // closed since the last drawing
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
        settled.innerHTML = '';
        shown = 0;
        open = null;
        closed = [];
        generation = body.generation;
      }
      // Chunks closed by an earlier drawing have been laid out since, so the
      // browser remembers their size (contain-intrinsic-size: auto) and can
      // skip them off screen without the view jumping.
      for (const chunk of closed) chunk.classList.add('md-skippable');
      closed = [];
      if (shown < body.pieces.length) {
        let html = '';
        for (; shown < body.pieces.length; shown++) {
          if (!open) {
            open = document.createElement('div');
            open.className = 'md-chunk';
            settled.appendChild(open);
            openPieces = 0;
            openHtml = 0;
          }
          const piece = body.pieces[shown];
          html += piece;
          openPieces++;
          openHtml += piece.length;
          if (openPieces >= CHUNK_PIECES || openHtml >= CHUNK_HTML) {
            open.insertAdjacentHTML('beforeend', html);
            html = '';
            closed.push(open);
            open = null;
          }
        }
        if (html && open) open.insertAdjacentHTML('beforeend', html);
      }
      if (body.tail !== shownTail) {
        // A code block that grew at its end gets only the new text; any
        // other change draws the open tail anew.
        const added = codeGrowth(shownTail, body.tail);
        const code = added !== null ? tail.lastElementChild?.lastElementChild : null;
        if (added !== null && code?.tagName === 'CODE' && tail.lastElementChild?.tagName === 'PRE') {
          code.insertAdjacentHTML('beforeend', added);
        } else {
          tail.innerHTML = body.tail;
        }
        shownTail = body.tail;
      }
      if (grown) growRef.current?.();
    };
    // A body replaced by a fresh one (a view loaded again) is drawn from scratch.
    if (settledRef.current) settledRef.current.innerHTML = '';
    if (tailRef.current) tailRef.current.innerHTML = '';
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
