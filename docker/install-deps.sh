#!/usr/bin/env bash
# The container image's package installation and build, kept out of the
# Dockerfile so that it runs the same in a plain Debian 12 root:
#
#   install-deps.sh build   SRC PREFIX   build deps, then orlinde-server into PREFIX
#   install-deps.sh runtime PREFIX       the libraries PREFIX's program needs, the
#                                        unprivileged user and the data folder
#   install-deps.sh all     SRC PREFIX   both, in one root
#   install-deps.sh packages PREFIX      only list the runtime packages of a
#                                        program already in PREFIX/bin
#
# Only Debian's package archive is used (and npm's registry, when the web
# interface has to be built here). The web interface comes from SRC/ui/dist
# when it is there; docker/build.sh builds it before the image.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

BUILD_PACKAGES=(
  ca-certificates clang cmake ninja-build pkg-config
  libglib2.0-dev libcurl4-openssl-dev libsqlite3-dev libbrotli-dev nlohmann-json3-dev libcpp-httplib-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev libgumbo-dev libzip-dev libpugixml-dev
  libpoppler-private-dev libyaml-cpp-dev libsecret-1-dev libsodium-dev libicu-dev libxxhash-dev libarchive-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)

DATA_DIR=/var/lib/orlinde
USER_NAME=orlinde

apt_install() {
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

# True when this machine's Node.js can run the interface's build tools.
node_is_recent() {
  command -v node >/dev/null 2>&1 || return 1
  node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>22||(a===22&&b>=12)||(a===20&&b>=19)?0:1)'
}

build_ui() {
  local src=$1
  [ -f "$src/ui/dist/index.html" ] && return 0
  if ! node_is_recent; then
    echo "install-deps: $src/ui/dist is missing and no Node.js 20.19 or newer is here to build it;" >&2
    echo "install-deps: run docker/build.sh (or: cd ui && npm ci && npx vite build) first." >&2
    exit 1
  fi
  (cd "$src/ui" && npm ci --no-audit --no-fund --loglevel=error && npx vite build --logLevel warn)
}

# The packages that hold PREFIX's program's shared libraries, into
# PREFIX/runtime-packages.txt: all the runtime stage installs.
list_runtime_packages() {
  local prefix=$1
  # (With /usr merged, dpkg knows a library under one of its two paths.)
  ldd "$prefix/bin/orlinde-server" | awk '/=> \// { print $3 }' | while read -r lib; do
    real=$(readlink -f "$lib")
    for p in "$lib" "$real" "${lib#/usr}" "${real#/usr}" "/usr$lib"; do
      if dpkg -S "$p" 2>/dev/null; then break; fi
    done
  done | cut -d: -f1 | sort -u >"$prefix/runtime-packages.txt"
  if [ ! -s "$prefix/runtime-packages.txt" ]; then
    echo "install-deps: found no packages for the program's libraries" >&2
    exit 1
  fi
}

do_build() {
  local src prefix build
  src=$(cd "$1" && pwd)
  prefix=$2
  apt_install "${BUILD_PACKAGES[@]}"
  build_ui "$src"
  build=$(mktemp -d)
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORLINDE_UI=ON -DORLINDE_DESKTOP=OFF \
    -DORLINDE_WERROR=OFF >/dev/null
  cmake --build "$build" --target orlinde-server -j"$(nproc)"
  install -D -m 0755 "$build/orlinde-server" "$prefix/bin/orlinde-server"
  list_runtime_packages "$prefix"
  install -m 0755 "$src/docker/entrypoint.sh" "$prefix/bin/entrypoint.sh"
  rm -rf "$build"
}

do_runtime() {
  local prefix=$1
  # shellcheck disable=SC2046
  apt_install ca-certificates $(grep -v '^libc6$' "$prefix/runtime-packages.txt")
  if ! id "$USER_NAME" >/dev/null 2>&1; then
    useradd --system --user-group --home-dir "$DATA_DIR" --shell /usr/sbin/nologin "$USER_NAME"
  fi
  install -d -m 0700 -o "$USER_NAME" -g "$USER_NAME" "$DATA_DIR"
  rm -rf /var/lib/apt/lists/*
}

case "${1:-}" in
  build) do_build "$2" "$3" ;;
  runtime) do_runtime "$2" ;;
  all) do_build "$2" "$3"; do_runtime "$3" ;;
  packages) list_runtime_packages "$2" ;;
  *) echo "usage: install-deps.sh {build SRC PREFIX | runtime PREFIX | all SRC PREFIX | packages PREFIX}" >&2; exit 2 ;;
esac
