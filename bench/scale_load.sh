#!/usr/bin/env bash
# The morv-gateway process at 10 000 HTTPRoutes against the API server double (bench/scale_load.cpp
# says what it builds and measures). Prints one Markdown table of figures. A benchmark, not a test.
#
#   bench/scale_load.sh [routes] [gateways] [gateway binary]    e.g. bench/scale_load.sh 1000 100
#
# Environment: BUILD (build tree, default build/rel: an optimised build without sanitizers; the
# benchmarks are switched on in it).
set -euo pipefail
cd "$(dirname "$0")/.."
routes=${1:-10000}
gateways=${2:-100}
build=${BUILD:-build/rel}
if [ ! -f "$build/build.ninja" ]; then
  cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORV_UNITY=ON >/dev/null
fi
cmake -B "$build" -DMORV_BENCH=ON >/dev/null
ninja -C "$build" scale_load morv-gateway >/dev/null
exec "$build/bench/scale_load" --routes "$routes" --gateways "$gateways" \
  --gateway "${3:-$build/morv_k8s/bin/morv-gateway}"
