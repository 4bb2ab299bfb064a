#!/usr/bin/env bash
# Desktop host figures under Xvfb: cold start (process launch to the page's
# first bridge call, median of 5; target <= 800 ms) and idle memory of the app
# with all its WebKit processes (PSS summed from /proc/PID/smaps_rollup;
# target <= 220 MB).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${ORLINDE_BUILD_DIR:-build}
BIN=$PWD/$BUILD/orlinde
[ -x "$BIN" ] || { echo "host.sh: $BIN is not built"; exit 1; }
if [ -z "${ORLINDE_BENCH_UNDER_XVFB:-}" ]; then
  # A session bus of its own, as a desktop has (see tools/desktop-smoke).
  exec env ORLINDE_BENCH_UNDER_XVFB=1 dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi

tmp=$(mktemp -d)
app=
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
export XDG_CACHE_HOME=$tmp/cache XDG_CONFIG_HOME=$tmp/config NO_AT_BRIDGE=1

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Cold start: a fresh process and a fresh data directory each run.
starts=()
for i in 1 2 3 4 5; do
  t0=$(now_ms)
  ms=$("$BIN" --data-dir "$tmp/data$i" --smoke-test "$tmp/shot$i.png" 2>/dev/null | while read -r line; do
    echo "$line" >>"$tmp/trace$i.log"
    case $line in first-bridge-call-ms:*) echo $(($(now_ms) - t0)) ;; esac
  done)
  [ -n "$ms" ] && starts+=("$ms")
done
if [ ${#starts[@]} -gt 0 ]; then
  median=$(printf '%s\n' "${starts[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  echo "desktop cold start to first bridge call: median ${median} ms over ${#starts[@]} runs (${starts[*]}) target <= 800 ms"
else
  echo "desktop cold start: the page never made a bridge call"
fi
# Where the start-up time goes: the median of each phase over the runs, in ms
# since main began (exec-to-main: from the launcher's exec to main).
median_of() { sort -n | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]}'; }
trace=""
if [ -f "$tmp/trace1.log" ]; then
  for name in $(sed -n 's/^startup-phase \(.*\)-ms: .*/\1/p' "$tmp/trace1.log") first-bridge-call; do
    if [ "$name" = first-bridge-call ]; then pattern="^first-bridge-call-ms: "; else pattern="^startup-phase $name-ms: "; fi
    med=$(cat "$tmp"/trace*.log | sed -n "s/$pattern//p" | median_of)
    trace+=" $name=${med:-?}"
  done
fi
echo "desktop start-up phases (median ms):${trace}"

# Idle memory: the app and every process of its tree. The tree is read from every
# process's parent in /proc/*/stat, not from the kernel's "children" lists, which miss
# children of threads and are racy while processes start (they left the web process out).
descendants() {
  local root=$1
  cat /proc/[0-9]*/stat 2>/dev/null | awk -v root="$root" '
    {
      line = $0
      pid = substr(line, 1, index(line, " ") - 1)
      rest = substr(line, length(line) - index(reverse(line), ")") + 2)
      split(rest, f, " ")
      parent[pid] = f[2]
    }
    function reverse(s,   r, i) { r = ""; for (i = length(s); i > 0; i--) r = r substr(s, i, 1); return r }
    END {
      found[root] = 1; print root
      do {
        more = 0
        for (p in parent) if (!(p in found) && (parent[p] in found)) { found[p] = 1; print p; more = 1 }
      } while (more)
    }' 
}
"$BIN" --data-dir "$tmp/idle" --print-ready >"$tmp/idle.log" 2>/dev/null &
app=$!
for _ in $(seq 1 300); do
  grep -q '^first-bridge-call-ms:' "$tmp/idle.log" 2>/dev/null && break
  sleep 0.1
done
sleep 5 # let start-up work settle before measuring the idle figure
total=0
details=()
for pid in $(descendants "$app"); do
  kb=$(awk '/^Pss:/ {print $2}' /proc/"$pid"/smaps_rollup 2>/dev/null) || kb=""
  if [ -z "$kb" ]; then
    # A process that ended or cannot be read is named, never counted silently as zero.
    details+=("$(cat /proc/"$pid"/comm 2>/dev/null || echo "$pid")=unreadable")
    continue
  fi
  name=$(cat /proc/"$pid"/comm 2>/dev/null || echo "?")
  total=$((total + ${kb:-0}))
  details+=("$name=$((${kb:-0} / 1024))MB")
done
echo "desktop idle memory (PSS, all processes): $((total / 1024)) MB (${details[*]}) target <= 220 MB"
case " ${details[*]}" in *WebKitWebProce*) ;; *) echo "desktop idle memory: no WebKit web process was found in the app's tree" ;; esac
kill "$app" 2>/dev/null || true
wait "$app" 2>/dev/null || true
app=
