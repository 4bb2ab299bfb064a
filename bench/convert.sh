#!/usr/bin/env bash
# Prints the document conversion and vault listing figures on generated
# documents of realistic size: the median time of each conversion (3 runs,
# one process per document so the peak memory is that document's), the PDF
# time against pdftotext on the same file, and the warm listing of a
# 50,000-file vault, and the hostile documents of fuzz/corpus. Targets are
# printed beside each figure.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-${ORLINDE_BUILD_DIR:-build}}
tools="$BUILD/bench"
for t in gen_documents convert_markdown vault_list; do
  [ -x "$tools/$t" ] || { echo "convert: $tools/$t not built" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tools/gen_documents" --out "$work/docs" --vault "$work/vault" --files 50000

field() { sed -E "s/.*\"$1\":([0-9.]+).*/\1/"; }
median3() { printf '%s\n' "$@" | sort -g | sed -n 2p; }

# convert FILE -> "ms peak_mb"
convert_once() {
  "$tools/convert_markdown" --out "$work/out" "$1" 2>"$work/report" >/dev/null
  if ls "$work/out/$(basename "$1").error" >/dev/null 2>&1; then
    echo "convert: $(basename "$1") failed: $(cat "$work/out/$(basename "$1").error")" >&2
  fi
  echo "$(field ms <"$work/report") $(field peak_rss_mb <"$work/report")"
}

figure() {  # label file target_ms
  local f=$1 label=$2 target=$3 times=() peaks=() r
  for _ in 1 2 3; do
    r=$(convert_once "$f")
    times+=("${r% *}")
    peaks+=("${r#* }")
  done
  local ms peak size_mb limit
  ms=$(median3 "${times[@]}")
  peak=$(printf '%s\n' "${peaks[@]}" | sort -g | tail -1)
  size_mb=$(awk -v b="$(stat -c %s "$f")" 'BEGIN { printf "%.2f", b / 1048576 }')
  limit=$(awk -v s="$size_mb" 'BEGIN { printf "%.1f", 10 * s + 64 }')
  awk -v l="$label" -v ms="$ms" -v t="$target" -v s="$size_mb" -v p="$peak" -v lim="$limit" 'BEGIN {
    printf "convert %-34s %8.1f ms", l " (" s " MB)", ms
    if (t != "") printf "  (target <= %d ms: %s)", t, (ms <= t ? "met" : "MISSED")
    printf "  peak %.1f MB (limit %.1f MB: %s)\n", p, lim, (p <= lim ? "met" : "MISSED") }'
  LAST_MS=$ms
}

figure "$work/docs/text_200_pages.docx" "docx 200-page text" 500
figure "$work/docs/tables_images.docx" "docx tables + images" 300
figure "$work/docs/sheet_50000x10.xlsx" "xlsx 50,000 x 10" 600
figure "$work/docs/text_300_pages.pdf" "pdf 300 pages" ""
pdf_ms=$LAST_MS
if command -v pdftotext >/dev/null; then
  ref=()
  for _ in 1 2 3; do
    s=$(date +%s%N); pdftotext "$work/docs/text_300_pages.pdf" "$work/ref.txt"; e=$(date +%s%N)
    ref+=("$(awk -v a="$s" -v b="$e" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')")
  done
  ref_ms=$(median3 "${ref[@]}")
  awk -v a="$pdf_ms" -v b="$ref_ms" 'BEGIN {
    r = a / b; printf "convert pdf vs pdftotext                     %.2fx (%.1f ms vs %.1f ms; target <= 1.30x: %s)\n", r, a, b, (r <= 1.3 ? "met" : "MISSED") }'
fi

# Hostile documents (the fuzz seeds): each converted or refused within 2 s and
# 512 MB, one process per file.
for f in fuzz/corpus/*/hostile-*; do
  "$tools/convert_markdown" --html --out "$work/hostile" "$f" 2>"$work/report" >/dev/null
  ms=$(field ms <"$work/report"); peak=$(field peak_rss_mb <"$work/report")
  if [ -f "$work/hostile/$(basename "$f").error" ]; then result="refused $(head -1 "$work/hostile/$(basename "$f").error")"
  else result="converted $(stat -c %s "$work/hostile/$(basename "$f").md") bytes"; fi
  awk -v n="${f#fuzz/corpus/}" -v ms="$ms" -v p="$peak" -v r="$result" 'BEGIN {
    printf "hostile %-36s %8.1f ms  peak %6.1f MB  %s  (target <= 2000 ms, <= 512 MB: %s)\n", n, ms, p, r,
      (ms <= 2000 && p <= 512 ? "met" : "MISSED") }'
done

list=$("$tools/vault_list" "$work/vault" --runs 5)
awk -v j="$list" 'BEGIN {
  match(j, /"files":[0-9]+/); f = substr(j, RSTART + 8, RLENGTH - 8)
  match(j, /"warm_ms_median":[0-9.]+/); w = substr(j, RSTART + 17, RLENGTH - 17) + 0
  printf "vault listNotes %s files (warm, median)   %8.1f ms  (target <= 500 ms: %s)\n", f, w, (w <= 500 ? "met" : "MISSED") }'
