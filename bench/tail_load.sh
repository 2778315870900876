#!/usr/bin/env bash
# The proxied p99 of the data plane against HAProxy at 2 and 4 threads, at 64 and at 1000
# connections: bench/threads_load.sh with only the proxied targets (KINDS), once for each number
# of connections (TOTAL_CONNECTIONS), every run interleaving the two proxies round by round.
#
#   bench/tail_load.sh [build dir (build/release)] [rounds (3)] [seconds per run (5)]
#
# Environment: THREADS ("2 4"), COUNTS ("64 1000"), BASE (the build directory of a version to
# compare with, loaded in the same rounds as base-proxy), and the cores of threads_load.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build/release}
rounds=${2:-3}
secs=${3:-5}
for n in ${COUNTS:-64 1000}; do
  echo "==== $n connections"
  THREADS=${THREADS:-2 4} KINDS="morv-proxy haproxy-proxy${BASE:+ base-proxy}" TOTAL_CONNECTIONS=$n \
    "$here/threads_load.sh" "$build" "$rounds" "$secs"
done
