#!/usr/bin/env bash
# CPU cost of CI (.ci/run: the dev build and tests, then the asan build and tests) on a clean
# clone with an empty compiler cache, phase by phase. CPU-minutes (user + sys of each phase with
# the processes it waited for) are the measure: on a shared, busy machine wall time says little.
#
# Usage: bench/ci_cost.sh [REPO] [WORK_DIR]   (defaults: this checkout, a new folder under /tmp)
# Environment: JOBS (build jobs, default 3), PRESETS (default "dev asan").
#
# Recorded on the shared 8-core machine under a load of 20-27, CPU-minutes (682 dev tests, 671 asan):
#                 before (each test file compiled alone)    after (one unit per test executable,
#                                                           embed_ui uninstrumented under asan)
#   dev build     26.1                                      18.9
#   dev tests      1.4                                       1.3
#   asan build    44.9                                      32.7 (the desktop shell 0.3 of it)
#   asan tests     3.0                                       3.4
#   total         75.5                                      56.3
# Before, the test files were 42% of the dev build's compile time and 41% of the asan build's; the
# 54-60 links cost under 1 CPU-minute in all; the tests themselves 4.4 (the slowest, the upload
# batching test, 15 CPU-seconds under ASan).
set -euo pipefail

repo="$(cd "${1:-$(dirname "$0")/..}" && pwd)"
work="${2:-$(mktemp -d /tmp/torvel-ci-cost.XXXXXX)}"
mkdir -p "$work"
git clone -q "$repo" "$work/src"
cd "$work/src"
export CCACHE_DIR="$work/ccache" CMAKE_BUILD_PARALLEL_LEVEL="${JOBS:-3}" CI=true
times="$work/times"
: > "$times"

phase() {
  local name=$1
  shift
  /usr/bin/time -f "$name %U %S %e" -a -o "$times" "$@" > "$work/$name.log" 2>&1
}

phase setup bash scripts/setup.sh
for p in ${PRESETS:-dev asan}; do
  phase "$p-configure" cmake --preset "$p"
  phase "$p-build" cmake --build --preset "$p"
  phase "$p-test" ctest --preset "$p"
done

awk '{ cpu = ($2 + $3) / 60; total += cpu; printf "%-16s %6.1f CPU-min  %6.1f min wall\n", $1, cpu, $4 / 60 }
     END { printf "%-16s %6.1f CPU-min\n", "total", total }' "$times"
echo "logs: $work"
