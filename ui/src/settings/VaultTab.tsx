import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { t } from '../i18n';
import { useServiceView } from '../app/serviceView';
import { SourcePanel } from '../agents/SourcePanel';
import type { KnowledgeSource } from '../agents/chatModel';
import type { RebuildProgress, SearchHit, TreeNode, VaultView } from './settingsTypes';

// The knowledge base tab. The service holds the connection, the index and
// the watcher for the whole run; the tab keeps only what is typed, the
// search results and which folders are open.

const RULES: Array<[string, string]> = [
  ['00-通用/', 'public'],
  ['01-CC专用/', 'cc'],
  ['02-小黑专用/', 'hermes'],
  ['03-闪电专用/', 'flash'],
  ['04-阿岚笔记/', 'lanReadonly'],
  ['.obsidian/', 'obsidianSkipped'],
];

export function VaultTab() {
  const { view, accept } = useServiceView<VaultView>('settings.vaultView', 'settings.vaultChanged', { drawLast: true });
  const [path, setPath] = useState('');
  const [query, setQuery] = useState('');
  const [searching, setSearching] = useState(false);
  const [results, setResults] = useState<SearchHit[] | null>(null);
  const [opened, setOpened] = useState<KnowledgeSource | null>(null);
  const [showFailed, setShowFailed] = useState(false);
  // The tree is fetched on its own, when the view says it changed: it can be
  // large, and progress views come every 100 ms during a rebuild.
  const [tree, setTree] = useState<TreeNode[] | null>(null);
  const treeRevision = view?.treeRevision;
  useEffect(() => {
    if (treeRevision === undefined) return;
    let current = true;
    invoke<{ revision: number; tree: TreeNode[] | null }>('settings.vaultTree').then(
      (r) => current && setTree(r.tree),
      () => {},
    );
    return () => {
      current = false;
    };
  }, [treeRevision]);
  // The field takes the service's path when it changes (a connect, a
  // disconnect), unless the user has typed over what it showed: a view that
  // arrives late must not wipe a path being entered.
  const lastPath = useRef<string | null>(null);
  useEffect(() => {
    if (view && view.path !== lastPath.current) {
      const shown = lastPath.current ?? '';
      lastPath.current = view.path;
      setPath((typed) => (typed === shown ? view.path : typed));
    }
    if (view && view.state !== 'connected') {
      setResults(null);
      setQuery('');
    }
  }, [view]);

  const call = (cmd: string, args: Record<string, unknown> = {}) => invoke<VaultView>(cmd, args).then(accept, () => {});
  const state = view?.state ?? 'idle';
  const connecting = state === 'connecting';
  const connected = state === 'connected';
  const indexing = view?.index.status === 'indexing';

  function connect() {
    if (!path.trim() || connecting) return;
    void call('settings.vaultConnect', { path });
  }
  async function search() {
    if (!query.trim() || searching) return;
    setSearching(true);
    try {
      setResults(await invoke<SearchHit[]>('settings.vaultSearch', { query }));
    } catch {
      setResults([]);
    } finally {
      setSearching(false);
    }
  }

  return (
    <div class="settings-tab-body vault-tab">
      <div class="settings-section">
        <h3>{t('vault.section')}</h3>
        <label>{t('vault.pathLabel')}</label>
        <div class="settings-row">
          <input
            class="vault-path"
            data-testid="vault-path"
            value={path}
            disabled={connecting}
            placeholder={t('vault.pathPlaceholder')}
            onInput={(e) => setPath((e.currentTarget as HTMLInputElement).value)}
            onKeyDown={(e) => e.key === 'Enter' && connect()}
          />
          <button data-testid="vault-connect" disabled={connecting || !path.trim()} onClick={connect}>
            {connecting ? `⟳ ${t('vault.connecting')}` : t('vault.validatePath')}
          </button>
          {connected ? (
            <button data-testid="vault-close" onClick={() => void call('settings.vaultDisconnect')}>
              {t('common.close')}
            </button>
          ) : null}
        </div>
        <div data-testid="vault-status" class={state === 'error' ? 'settings-error' : 'settings-muted'}>
          {connecting
            ? t('vault.connecting')
            : connected
              ? t('vault.connected')
              : state === 'error'
                ? `${t('vault.error')}: ${view?.error ?? ''}`
                : ''}
        </div>
      </div>

      {view?.stats ? (
        <div class="settings-section" data-testid="vault-stats">
          <h3>{t('vault.stats')}</h3>
          <div class="settings-figures">
            <Figure id="total-files" label={t('vault.totalFiles')} value={String(view.stats.totalFiles)} />
            <Figure id="markdown-files" label={t('vault.markdownFiles')} value={String(view.stats.markdownFiles)} />
            <Figure id="directories" label={t('vault.directories')} value={String(view.stats.directories)} />
            <Figure id="total-size" label={t('vault.totalSize')} value={view.stats.totalSizeText} />
          </div>
        </div>
      ) : null}

      {view?.config ? (
        <div class="settings-section">
          <h3>{t('vault.config')}</h3>
          <label class="settings-switch">
            <input
              type="checkbox"
              data-testid="vault-conversion"
              checked={view.config.enableConversion}
              onChange={(e) => void call('settings.vaultSetConfig', { enableConversion: (e.currentTarget as HTMLInputElement).checked })}
            />
            {t('vault.enableConversion')}
          </label>
          <label class="settings-switch">
            <input
              type="checkbox"
              data-testid="vault-permissions"
              checked={view.config.enablePermissions}
              onChange={(e) => void call('settings.vaultSetConfig', { enablePermissions: (e.currentTarget as HTMLInputElement).checked })}
            />
            {t('vault.enablePermissions')}
          </label>
          <label class="settings-row">
            {t('vault.maxSearchResults')}
            <input
              type="number"
              min={10}
              max={500}
              data-testid="vault-max-results"
              value={view.config.maxSearchResults}
              onChange={(e) => {
                const n = Number((e.currentTarget as HTMLInputElement).value);
                if (Number.isFinite(n)) void call('settings.vaultSetConfig', { maxSearchResults: n });
              }}
            />
          </label>
          <div class="settings-muted">{t('vault.searchHint')}</div>
        </div>
      ) : null}

      {connected && view ? (
        <div class="settings-section">
          <h3>{t('vault.knowledgeIndex')}</h3>
          <div class="settings-row">
            <label>{t('vault.indexStatus')}</label>
            <span data-testid="vault-index-status">
              {view.index.status === 'not_indexed'
                ? t('vault.notIndexed')
                : view.index.status === 'indexing'
                  ? t('vault.indexing')
                  : view.index.status === 'indexed'
                    ? t('vault.indexed', { count: view.index.count })
                    : '—'}
            </span>
            <button data-testid="vault-reindex" disabled={indexing} onClick={() => void call('settings.vaultReindex')}>
              {indexing ? `⟳ ${t('vault.reindexing')}` : t('vault.reindex')}
            </button>
            {indexing ? (
              <button data-testid="vault-cancel-index" onClick={() => void call('settings.vaultCancelReindex')}>
                {t('common.cancel')}
              </button>
            ) : null}
          </div>
          {indexing && view.index.progress ? <Progress p={view.index.progress} /> : null}
          {!indexing && view.index.lastBuild ? (
            <Summary p={view.index.lastBuild} open={showFailed} toggle={() => setShowFailed(!showFailed)} />
          ) : null}
          <h4>{t('vault.searchTest')}</h4>
          <div class="settings-row">
            <input
              class="vault-query"
              data-testid="vault-query"
              value={query}
              placeholder={t('vault.searchTestPlaceholder')}
              onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)}
              onKeyDown={(e) => e.key === 'Enter' && void search()}
            />
            <button data-testid="vault-search" disabled={!query.trim() || searching} onClick={() => void search()}>
              {searching ? '⟳' : t('vault.searchTestBtn')}
            </button>
          </div>
          {results ? (
            <div class="vault-results">
              <div data-testid="vault-result-count">
                {results.length === 0 ? t('vault.noResults') : t('vault.searchResultCount', { count: results.length })}
              </div>
              {results.map((r) => (
                <div
                  class="vault-result"
                  data-testid="vault-result"
                  key={r.filePath}
                  onClick={() => setOpened({ filePath: r.filePath, title: r.title } as KnowledgeSource)}
                >
                  <span class="vault-result__dot" title={`Score: ${r.scoreText}`}>
                    ●
                  </span>
                  <strong>{r.title}</strong>
                  <span class="settings-muted"> {r.filePath}</span>
                  <pre class="vault-result__snippet">
                    {r.snippetParts.map((part, i) => (part.hit ? <mark key={i}>{part.text}</mark> : part.text))}
                  </pre>
                </div>
              ))}
            </div>
          ) : null}
        </div>
      ) : null}

      {connected && view ? (
        <div class="settings-section">
          <h3>{t('vault.watcher.title')}</h3>
          <div class="settings-row">
            <label>{t('vault.watcher.status')}</label>
            <span data-testid="vault-watcher-status">
              {view.watcher.state === 'running' ? t('vault.watcher.running') : t('vault.watcher.stopped')}
            </span>
          </div>
          {view.watcher.lastChange > 0 ? (
            <div class="settings-row">
              <label>{t('vault.watcher.lastChange')}</label>
              <span data-testid="vault-watcher-last">{new Date(view.watcher.lastChange).toLocaleString()}</span>
            </div>
          ) : null}
          {view.watcher.totalChanges > 0 ? (
            <div class="settings-row">
              <label>{t('vault.watcher.totalChanges')}</label>
              <span data-testid="vault-watcher-count">{view.watcher.totalChanges}</span>
            </div>
          ) : null}
          <button data-testid="vault-watcher-toggle" onClick={() => void call('settings.vaultToggleWatcher')}>
            {view.watcher.state === 'running' ? t('vault.watcher.stop') : t('vault.watcher.start')}
          </button>
        </div>
      ) : null}

      {tree ? <Tree nodes={tree} /> : null}

      {view && state === 'idle' && !path ? (
        <div class="settings-section" data-testid="vault-none">
          <h3>{t('vault.noVault')}</h3>
          <div class="settings-muted">{t('vault.noVaultHint')}</div>
        </div>
      ) : null}

      {connected ? (
        <div class="settings-section" data-testid="vault-rules">
          <h3>{t('vault.permissions.title')}</h3>
          {RULES.map(([folder, key]) => (
            <div class="settings-row" key={key}>
              <code>{folder}</code>
              <span class="settings-muted">{t(`vault.permissions.${key}`)}</span>
            </div>
          ))}
        </div>
      ) : null}
      <SourcePanel source={opened} onClose={() => setOpened(null)} />
    </div>
  );
}

function Figure({ id, label, value }: { id: string; label: string; value: string }) {
  return (
    <div class="settings-figure">
      <div class="settings-figure__value" data-testid={`vault-${id}`}>
        {value}
      </div>
      <div class="settings-muted">{label}</div>
    </div>
  );
}

function Progress({ p }: { p: RebuildProgress }) {
  const percent = p.total > 0 ? Math.round((p.done / p.total) * 100) : 0;
  return (
    <div class="vault-progress" data-testid="vault-index-progress">
      <progress max={Math.max(1, p.total)} value={p.done} />
      <span>{t('vault.indexProgress', { done: p.done, total: p.total, percent })}</span>
      {p.current ? <span class="settings-muted vault-progress__file">{p.current}</span> : null}
    </div>
  );
}

function Summary({ p, open, toggle }: { p: RebuildProgress; open: boolean; toggle: () => void }) {
  return (
    <div class="vault-summary" data-testid="vault-index-summary">
      {p.cancelled
        ? t('vault.indexCancelled')
        : t('vault.indexSummary', { indexed: p.indexed, skipped: p.skipped, failed: p.failed.length })}
      {p.failed.length > 0 ? (
        <>
          <button class="settings-link" data-testid="vault-failed-toggle" onClick={toggle}>
            {t('vault.failedFiles')}
          </button>
          {open ? (
            <ul class="vault-failed" data-testid="vault-failed">
              {p.failed.map((f) => (
                <li key={f.path}>
                  <code>{f.path}</code> <span class="settings-muted">{f.reason}</span>
                </li>
              ))}
            </ul>
          ) : null}
        </>
      ) : null}
    </div>
  );
}

function Tree({ nodes }: { nodes: TreeNode[] }) {
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const toggle = (key: string) =>
    setExpanded((s) => {
      const next = new Set(s);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });
  const fileIcon = (name: string) => (name.endsWith('.md') ? '📝' : '📄');
  return (
    <div class="settings-section" data-testid="vault-tree">
      <h3>{t('vault.directoryTree')}</h3>
      {nodes
        .filter((n) => n.isDirectory)
        .map((top) => (
          <div key={top.name} class="vault-tree__entry">
            <button class="settings-link" data-testid={`tree-${top.name}`} onClick={() => toggle(top.name)}>
              {expanded.has(top.name) ? '▼' : '▶'} 📁 {top.name}
            </button>
            {expanded.has(top.name) ? (
              <div class="vault-tree__children">
                {(top.children ?? []).map((child) => {
                  const key = `${top.name}/${child.name}`;
                  if (!child.isDirectory)
                    return (
                      <div key={key}>
                        {fileIcon(child.name)} {child.name}
                      </div>
                    );
                  return (
                    <div key={key}>
                      <button class="settings-link" data-testid={`tree-${key}`} onClick={() => toggle(key)}>
                        {expanded.has(key) ? '▼' : '▶'} 📁 {child.name}
                      </button>
                      {expanded.has(key) ? (
                        <div class="vault-tree__children">
                          {(child.children ?? []).map((leaf) => (
                            <div key={leaf.name}>
                              {fileIcon(leaf.name)} {leaf.name}
                            </div>
                          ))}
                        </div>
                      ) : null}
                    </div>
                  );
                })}
              </div>
            ) : null}
          </div>
        ))}
    </div>
  );
}
