import { useEffect, useState } from 'preact/hooks';
import { invoke, type BridgeError } from '../bridge';
import { errorText, t } from '../i18n';
import type { KnowledgeSource } from './chatModel';
import './SourcePanel.css';

// The numbered sources under a grounded answer; a click opens the note.
export function SourceList({
  sources,
  onOpen,
}: {
  sources: KnowledgeSource[];
  onOpen: (source: KnowledgeSource) => void;
}) {
  return (
    <div class="source-list" data-testid="source-list">
      <div class="source-list-title">{t('chat.sources')}</div>
      <ol>
        {sources.map((s) => (
          <li key={s.filePath}>
            <button type="button" class="source-link" data-testid="source-link" title={s.filePath} onClick={() => onOpen(s)}>
              {s.title}
            </button>
          </li>
        ))}
      </ol>
    </div>
  );
}

// A side panel with a cited note's text, read by the service through the
// vault and the safety policy. The text is shown as plain text.
export function SourcePanel({ source, onClose }: { source: KnowledgeSource | null; onClose: () => void }) {
  const [state, setState] = useState<{ path: string; text?: string; error?: string } | null>(null);

  useEffect(() => {
    if (!source) {
      setState(null);
      return;
    }
    let alive = true;
    setState({ path: source.filePath });
    invoke<{ path: string; text: string }>('agents.readKnowledgeSource', { path: source.filePath }).then(
      (r) => alive && setState({ path: source.filePath, text: r.text }),
      (e: BridgeError) => alive && setState({ path: source.filePath, error: errorText(e) }),
    );
    return () => {
      alive = false;
    };
  }, [source?.filePath]);

  if (!source) return null;
  return (
    <aside class="source-panel" data-testid="source-panel">
      <div class="source-panel-header">
        <div class="source-panel-title">
          <strong>{source.title}</strong>
          <span class="source-panel-path">{source.filePath}</span>
        </div>
        <button type="button" data-testid="source-panel-close" title={t('common.close')} onClick={onClose}>
          ✕
        </button>
      </div>
      {state?.error ? (
        <div class="source-panel-error" data-testid="source-panel-error">
          {t('chat.sourceUnreadable')}: {state.error}
        </div>
      ) : (
        <pre class="source-panel-text" data-testid="source-panel-text">
          {state?.text ?? ''}
        </pre>
      )}
    </aside>
  );
}
