#!/usr/bin/env bash
# Prints the knowledge index's figures on a generated vault of mixed
# Chinese/English Markdown (20,000 notes by default; KNOWLEDGE_NOTES to
# change): build time, search latency (exact, prefix, misspelled, Chinese and
# mixed queries, plus one query of 26 one-letter tokens), peak memory, start-up
# from the stored index (in a fresh process, median of 3, and that process's
# peak memory), one incremental
# update (its store write, the longest the loop stalled meanwhile and the
# bytes written to the store) and the loop's longest stall during a burst of
# 50 updates, against the targets.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${ORLINDE_BUILD_DIR:-build}
NOTES=${KNOWLEDGE_NOTES:-20000}
query="$BUILD/bench/knowledge_query"
gen="$BUILD/bench/gen_vault"
for exe in "$query" "$gen"; do
  if [ ! -x "$exe" ]; then
    echo "knowledge: $exe not built" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$gen" --out "$work/vault" --notes "$NOTES" --queries "$work/queries.txt" --query-count 600 2>"$work/gen.txt"
"$query" --vault "$work/vault" --queries "$work/queries.txt" --out "$work/hits.jsonl" --lifecycle \
  --store "$work/store.db" 2>"$work/figures.txt"
# Start-up from the stored index in a fresh process, as the program starts.
for _ in 1 2 3; do "$query" --load-only --store "$work/store.db" 2>>"$work/loads.txt"; done
echo "knowledge index file: $(du -m "$work/knowledge-index.bin" | cut -f1) MB; store: $(du -m "$work/store.db" | cut -f1) MB"

python3 - "$work/gen.txt" "$work/figures.txt" "$NOTES" "$work/loads.txt" <<'PY'
import json, statistics, sys
gen = open(sys.argv[1]).read().strip()
lines = [l for l in open(sys.argv[2]) if l.startswith("{")]
f = json.loads(lines[0])
life = json.loads(lines[1]) if len(lines) > 1 else {}
notes = sys.argv[3]
load_runs = [json.loads(l) for l in open(sys.argv[4]) if l.startswith("{")]
loads = [r["load_ms"] for r in load_runs]
def row(name, value, unit, target=None):
    verdict = "" if target is None else f"  (target <= {target} {unit}: {'met' if value <= target else 'MISSED'})"
    print(f"knowledge {name:<18} {value:10.3f} {unit}{verdict}")
print(f"knowledge vault: {gen.replace('gen_vault: ', '')}; {f['files']} files, {f['docs']} documents")
big = int(notes) >= 20000
row("index build", f["index_ms"] / 1000, "s", 2 if big else None)
row("query p50", f["query_ms_p50"], "ms", 1 if big else None)
row("query p95", f["query_ms_p95"], "ms", 5 if big else None)
row("query max", f["query_ms_max"], "ms", 100 if big else None)
row("peak memory", f["peak_rss_mb"], "MB", 500 if big else None)
if life:
    if loads:
        # The stored index file is read, not tokenized again: 0.3 s at 20,000
        # notes, 1.5 s at 100,000.
        target = 1.5 if int(notes) >= 100000 else 0.3 if big else None
        row("load stored index", statistics.median(loads) / 1000, "s", target)
        print(f"knowledge   (fresh process, median of {len(loads)}: {', '.join(f'{l / 1000:.3f}' for l in loads)} s;"
              f" in the building process {life['load_ms'] / 1000:.3f} s)")
        row("load peak memory", max(r.get("peak_rss_mb", 0) for r in load_runs), "MB")
    row("one update", life["update_ms"], "ms", 5 if big else None)
    row("update store write", life["update_save_ms"], "ms")
    row("update loop stall", life["update_stall_ms"], "ms")
    row("update bytes written", life["update_written_bytes"] / 1e6, "MB", 1)
    row("50-update stall", life["burst_stall_ms"], "ms")
PY
