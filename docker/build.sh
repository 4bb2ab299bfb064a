#!/usr/bin/env bash
# Builds the image "orlinde:latest" and (re)starts the container "orlinde",
# published on 127.0.0.1:3000, with its data on the volume "orlinde-data".
# Prints the address with the access token once the server is up.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -f ui/dist/index.html ]; then
  echo "build.sh: building the web interface"
  (cd ui && npm ci --no-audit --no-fund --loglevel=error && npx vite build --logLevel warn)
fi

docker build -f docker/Dockerfile -t orlinde:latest .
docker rm -f orlinde >/dev/null 2>&1 || true
docker run -d --name orlinde -p 127.0.0.1:3000:80 -v orlinde-data:/var/lib/orlinde \
  --sysctl net.ipv4.ip_unprivileged_port_start=0 --restart unless-stopped orlinde:latest >/dev/null

for _ in $(seq 1 50); do
  line=$(docker logs orlinde 2>/dev/null | grep -m1 '^Orlinde server: ' || true)
  if [ -n "$line" ]; then
    echo "$line"
    exit 0
  fi
  sleep 0.2
done
echo "build.sh: the server did not report its address; see: docker logs orlinde" >&2
exit 1
