#!/usr/bin/env bash
# Package figures: the .deb's size and its installed size, and the desktop
# cold start (process launch to the page's first bridge call, median of 9,
# runs interleaved) from the package's installed layout against the build
# folder's; target: within 10 %. Builds the package when it is missing or
# older than the programs.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${ORLINDE_BUILD_DIR:-build}
case "$BUILD" in /*) ;; *) BUILD=$PWD/$BUILD ;; esac
[ -x "$BUILD/orlinde-desktop" ] || { echo "package.sh: $BUILD/orlinde-desktop is not built"; exit 1; }
if [ -z "${ORLINDE_BENCH_UNDER_XVFB:-}" ]; then
  deb=$(ls -t "$BUILD"/package/orlinde_*.deb 2>/dev/null | head -n1)
  if [ -z "$deb" ] || [ "$BUILD/orlinde-desktop" -nt "$deb" ]; then
    rm -rf "$BUILD/package"
    (cd "$BUILD" && cpack -G DEB >/dev/null)
  fi
  exec env ORLINDE_BENCH_UNDER_XVFB=1 dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi
deb=$(ls -t "$BUILD"/package/orlinde_*.deb | head -n1)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export XDG_CACHE_HOME=$tmp/cache XDG_CONFIG_HOME=$tmp/config NO_AT_BRIDGE=1

installed_kib=$(dpkg-deb -f "$deb" Installed-Size)
echo "package: $(basename "$deb") $(( $(stat -c %s "$deb") / 1024 )) KiB, installed $installed_kib KiB"
dpkg-deb -x "$deb" "$tmp/root"
for f in usr/bin/orlinde usr/bin/orlinde-server usr/libexec/orlinde/orlinde-desktop; do
  echo "package: $f $(( $(stat -c %s "$tmp/root/$f") / 1024 )) KiB"
done

now_ms() { echo $(($(date +%s%N) / 1000000)); }
start_ms() {
  local bin=$1 dir=$2 t0
  t0=$(now_ms)
  "$bin" --data-dir "$dir" --smoke-test "$dir.png" 2>/dev/null | while read -r line; do
    case $line in first-bridge-call-ms:*) echo $(($(now_ms) - t0)) ;; esac
  done
}
median() { sort -n | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]}'; }
built=() installed=()
start_ms "$BUILD/orlinde" "$tmp/warm" >/dev/null  # page cache: both read the same libraries
# Pairs in alternating order, so a slow spell of a shared machine hits both.
for i in 1 2 3 4 5 6 7 8 9; do
  if ((i % 2)); then
    ms=$(start_ms "$BUILD/orlinde" "$tmp/b$i"); [ -n "$ms" ] && built+=("$ms")
    ms=$(start_ms "$tmp/root/usr/bin/orlinde" "$tmp/i$i"); [ -n "$ms" ] && installed+=("$ms")
  else
    ms=$(start_ms "$tmp/root/usr/bin/orlinde" "$tmp/i$i"); [ -n "$ms" ] && installed+=("$ms")
    ms=$(start_ms "$BUILD/orlinde" "$tmp/b$i"); [ -n "$ms" ] && built+=("$ms")
  fi
done
b=$(printf '%s\n' "${built[@]}" | median)
i=$(printf '%s\n' "${installed[@]}" | median)
if [ -n "$b" ] && [ -n "$i" ]; then
  echo "package: cold start to first bridge call, installed layout median ${i} ms (${installed[*]})," \
    "build folder median ${b} ms (${built[*]}): $(awk -v i="$i" -v b="$b" 'BEGIN {printf "%+.1f", (i - b) * 100 / b}') %" \
    "target within 10 %"
else
  echo "package: cold start: a run made no bridge call"
fi
