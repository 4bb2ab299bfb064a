#!/bin/sh
# The server host as the container's one process. It listens on port 80 of
# the container's own network; the engine publishes that on the host's
# loopback (127.0.0.1:3000 by default), which is the address the browser uses
# and the one the Host and Origin checks accept. Its first line in
# `docker logs orlinde` is that address with this run's access token.
set -eu
exec /opt/orlinde/bin/orlinde-server --host 0.0.0.0 --port 80 \
  --public-port "${ORLINDE_PUBLIC_PORT:-3000}" --data-dir /var/lib/orlinde/data "$@"
