#!/usr/bin/env bash
# Model access figures: the streamed chat path on loopback (delta latency,
# eight concurrent streams). The event-stream reader's throughput is printed
# by models_bench (bytes_per_second on the 50 MB stream).
BUILD=${1:-${ORLINDE_BUILD_DIR:-build}}
if [ ! -x "$BUILD/bench/models_stream" ]; then
  echo "models_stream not built in $BUILD"
  exit 1
fi
"$BUILD/bench/models_stream"
# The local model server (none running: the check's cost and the start-up
# work) and call-to-first-piece for the local and the DeepSeek routes.
if [ -x "$BUILD/bench/local_models" ]; then
  "$BUILD/bench/local_models"
else
  echo "local_models not built in $BUILD"
fi
