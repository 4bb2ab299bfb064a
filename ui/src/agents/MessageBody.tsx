import { useEffect, useRef } from 'preact/hooks';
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

  useEffect(() => {
    let shown = 0; // pieces in the DOM
    let shownTail = '';
    let generation = body.generation;
    let frame = 0;
    const draw = () => {
      frame = 0;
      const settled = settledRef.current;
      const tail = tailRef.current;
      if (!settled || !tail) return;
      if (generation !== body.generation) {
        settled.innerHTML = '';
        shown = 0;
        generation = body.generation;
      }
      for (; shown < body.pieces.length; shown++) settled.insertAdjacentHTML('beforeend', body.pieces[shown]);
      if (body.tail !== shownTail) {
        tail.innerHTML = body.tail;
        shownTail = body.tail;
      }
      growRef.current?.();
    };
    const stop = body.subscribe(() => {
      if (!frame) frame = requestAnimationFrame(draw);
    });
    draw();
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
