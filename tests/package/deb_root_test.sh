#!/usr/bin/env bash
# The Debian package in a fresh Debian 12 root (tools/debian-root): installed
# with apt as a user would, started from its menu entry's command under Xvfb as
# an ordinary user until the page's first bridge call, then removed. The files
# of the system before the install and after the removal must be the same,
# and the user's data must still be there. Builds the package first when it is
# missing or older than the programs. Skips (exit 0, a "SKIPPED" line) when
# the root cannot be made: no mirror, not root.
#   tests/package/deb_root_test.sh [BUILD_DIR]
set -uo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-${ORLINDE_BUILD_DIR:-build}}
t0=$SECONDS
fail() { echo "deb-root: FAILED: $*"; echo "deb-root: 0 passed, 1 failed"; exit 1; }
skip() { echo "deb-root: SKIPPED: $*"; echo "deb-root: 0 passed, 0 failed, 1 skipped"; exit 0; }

[ -x "$BUILD/orlinde-desktop" ] || fail "$BUILD/orlinde-desktop is not built"
deb=$(ls -t "$BUILD"/package/orlinde_*.deb 2>/dev/null | head -n1)
if [ -z "$deb" ] || [ "$BUILD/orlinde-desktop" -nt "$deb" ] || [ "$BUILD/orlinde-server" -nt "$deb" ]; then
  rm -rf "$BUILD/package"
  (cd "$BUILD" && cpack -G DEB >/dev/null) || fail "cpack failed"
  deb=$(ls -t "$BUILD"/package/orlinde_*.deb | head -n1)
fi

# The menu entry and the AppStream metadata as the package carries them.
unpacked=$(mktemp -d)
dpkg-deb -x "$deb" "$unpacked"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$unpacked/usr/share/applications/com.brackwell.orlinde.desktop" ||
    { rm -rf "$unpacked"; fail "desktop-file-validate"; }
fi
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$unpacked/usr/share/metainfo/com.brackwell.orlinde.metainfo.xml" >/dev/null ||
    { rm -rf "$unpacked"; fail "appstreamcli validate"; }
fi
rm -rf "$unpacked"

tools/debian-root path >/dev/null 2>"$BUILD/deb-root.err"
case $? in
  0) ;;
  75) skip "$(tail -n1 "$BUILD/deb-root.err")" ;;
  77) skip "$(tail -n1 "$BUILD/deb-root.err")" ;;
  *) cat "$BUILD/deb-root.err"; fail "the Debian root could not be made" ;;
esac
t_root=$SECONDS

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$deb" "$work/orlinde.deb"
cat >"$work/inside.sh" <<'INSIDE'
set -euo pipefail
step() { echo "deb-root: $* ($SECONDS s)"; }
# The root is thrown away afterwards: no need to sync every file dpkg writes.
apt_get() { apt-get -y -qq -o Dpkg::Use-Pty=0 -o Dpkg::Options::=--force-unsafe-io --no-install-recommends "$@" >/dev/null; }

# The test's own tools and the package's dependencies come first, so the two
# file lists differ by what the package itself brings and leaves.
apt_get install xvfb xauth
apt_get satisfy "$(dpkg-deb -f /pkgtest/orlinde.deb Depends)"
useradd --create-home --shell /bin/bash ada
step "dependencies installed"

# Everything but the per-user, per-run and package-manager state. Caches that
# triggers of other packages rebuild (a theme's icon cache) are theirs, not ours.
snapshot() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /tmp -o -path /pkgtest -o -path /run \
    -o -path /home -o -path /root -o -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/cache \
    -o -path /var/log \) -prune -o -print |
    grep -vx -e /usr/share/icons/hicolor/icon-theme.cache -e /usr/share/applications/mimeinfo.cache | sort
}
snapshot >/pkgtest/before.txt

apt_get install /pkgtest/orlinde.deb
step "package installed"
desktop=/usr/share/applications/com.brackwell.orlinde.desktop
for f in /usr/bin/orlinde /usr/bin/orlinde-server /usr/libexec/orlinde/orlinde-desktop "$desktop" \
  /usr/share/metainfo/com.brackwell.orlinde.metainfo.xml \
  /usr/share/icons/hicolor/scalable/apps/com.brackwell.orlinde.svg \
  /usr/share/icons/hicolor/48x48/apps/com.brackwell.orlinde.png \
  /usr/share/icons/hicolor/256x256/apps/com.brackwell.orlinde.png; do
  [ -e "$f" ] || { echo "deb-root: missing after install: $f"; exit 1; }
done

# The menu entry's command, its field codes dropped, run by an ordinary user.
exec_line=$(sed -n 's/^Exec=//p' "$desktop" | head -n1 | sed 's/ %[a-zA-Z]//g')
runuser -u ada -- env -i PATH=/usr/bin:/bin HOME=/home/ada LANG=C.UTF-8 NO_AT_BRIDGE=1 \
  timeout 180 xvfb-run -a -s "-screen 0 1280x1024x24" $exec_line --smoke-test /tmp/shot.png >/pkgtest/run.log 2>&1 ||
  { tail -n 30 /pkgtest/run.log; echo "deb-root: the installed orlinde failed"; exit 1; }
grep -q '^first-bridge-call-ms:' /pkgtest/run.log || { tail -n 30 /pkgtest/run.log; echo "deb-root: no bridge call"; exit 1; }
[ -s /tmp/shot.png ] || { echo "deb-root: no snapshot"; exit 1; }
data=/home/ada/.local/share/com.brackwell.orlinde
[ -f "$data/localstore.sqlite3" ] || { echo "deb-root: the run left no store in $data"; exit 1; }
step "started from the menu entry: $(grep '^first-bridge-call-ms:' /pkgtest/run.log)"

apt_get remove orlinde
step "package removed"
snapshot >/pkgtest/after.txt
[ -f "$data/localstore.sqlite3" ] || { echo "deb-root: removing the package took the user's data"; exit 1; }
INSIDE

tools/debian-root run --bind "$work:/pkgtest" -- bash /pkgtest/inside.sh 2>&1 | tee "$work/inside.log" | grep '^deb-root:'
rc=${PIPESTATUS[0]}
[ "$rc" -eq 0 ] || { tail -n 20 "$work/inside.log"; fail "inside the root (exit $rc)"; }
if ! diff -u "$work/before.txt" "$work/after.txt" >"$work/diff.txt"; then
  grep '^[-+]/' "$work/diff.txt" | head -n 40
  fail "the system's files differ between before the install and after the removal"
fi
echo "deb-root: $(basename "$deb") $(stat -c %s "$deb") bytes; $(wc -l <"$work/before.txt") system files compared"
echo "deb-root: root ready in $((t_root - t0)) s, whole test $((SECONDS - t0)) s"
echo "deb-root: 1 passed, 0 failed"
