#!/usr/bin/env bash
# The container image's runtime stage in a fresh Debian 12 root (tools/debian-root),
# no container engine needed: the built server host goes where the image's build
# stage puts it, docker/install-deps.sh installs what the image's last stage
# installs (its libraries' packages, the unprivileged user, the data folder),
# and the image's entry point then runs as that user until it prints its address
# with the access token and answers a request made with that token. Skips (exit
# 0, a "SKIPPED" line) when the root cannot be made: no mirror, not root.
#   tests/docker/image_root_test.sh [BUILD_DIR]
set -uo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD=${1:-${ORLINDE_BUILD_DIR:-build}}
case "$BUILD" in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
t0=$SECONDS
fail() { echo "image-root: FAILED: $*"; echo "image-root: 0 passed, 1 failed"; exit 1; }
skip() { echo "image-root: SKIPPED: $*"; echo "image-root: 0 passed, 0 failed, 1 skipped"; exit 0; }

[ -x "$BUILD/orlinde-server" ] || fail "$BUILD/orlinde-server is not built"
tools/debian-root path >/dev/null 2>"$BUILD/image-root.err"
case $? in
  0) ;;
  75) skip "no Debian mirror reachable ($(tail -n1 "$BUILD/image-root.err"))" ;;
  77) skip "needs root" ;;
  *) cat "$BUILD/image-root.err"; fail "the Debian root could not be made" ;;
esac

prefix=$(mktemp -d)
chmod 0755 "$prefix"  # the image's /opt/orlinde: readable by its user
trap 'rm -rf "$prefix"' EXIT
install -D -m 0755 "$BUILD/orlinde-server" "$prefix/bin/orlinde-server"
install -m 0755 docker/entrypoint.sh "$prefix/bin/entrypoint.sh"
bash docker/install-deps.sh packages "$prefix" || fail "the runtime packages could not be listed"

port=$((20000 + RANDOM % 20000))
cat >"$prefix/inside.sh" <<INSIDE
set -u
bash /src/docker/install-deps.sh runtime /opt/orlinde || { echo "runtime stage failed"; exit 1; }
id orlinde >/dev/null || { echo "no orlinde user"; exit 1; }
[ "\$(stat -c %U:%a /var/lib/orlinde)" = "orlinde:700" ] || { echo "data folder: \$(stat -c %U:%a /var/lib/orlinde)"; exit 1; }
# The entry point as the image runs it, on a free loopback port here (the
# engine would give it port 80 of a network of its own).
runuser -u orlinde -- env -i PATH=/usr/bin:/bin HOME=/var/lib/orlinde \
  timeout 60 /opt/orlinde/bin/entrypoint.sh --host 127.0.0.1 --port $port --public-port $port >/tmp/server.log 2>&1 &
for _ in \$(seq 100); do grep -q 'Orlinde server:' /tmp/server.log && break; sleep 0.2; done
line=\$(grep -o 'Orlinde server: http://[^ ]*' /tmp/server.log) || { cat /tmp/server.log; echo "no address printed"; exit 1; }
token=\${line##*token=}
exec 3<>/dev/tcp/127.0.0.1/$port
printf 'GET /?token=%s HTTP/1.1\r\nHost: 127.0.0.1:$port\r\nConnection: close\r\n\r\n' "\$token" >&3
status=\$(head -n1 <&3)
case "\$status" in "HTTP/1.1 200"*|"HTTP/1.1 30"*) ;; *) echo "answer: \$status"; exit 1 ;; esac
ls /var/lib/orlinde/data/localstore.sqlite3 >/dev/null || { echo "no store in the data folder"; exit 1; }
echo "inside: \$line -> \$status"
INSIDE
out=$(tools/debian-root run --bind "$prefix:/opt/orlinde" --bind "$ROOT/docker:/src/docker" -- bash /opt/orlinde/inside.sh 2>&1)
rc=$?
echo "$out" | tail -n 5
[ $rc -eq 0 ] || fail "the image's runtime stage or entry point failed"
echo "image-root: runtime stage and entry point in a fresh Debian root ($((SECONDS - t0)) s)"
echo "image-root: 1 passed, 0 failed"
