#!/usr/bin/env bash
# bench-e2e.sh [DRIVER OPTIONS...]
#
# Builds the engine and the end-to-end driver in Release (build directory
# build-bench, or KESTRUM_BENCH_BUILD), starts a throwaway PostgreSQL and
# runs the driver against it: the engine binary over its pipes side by side
# with bare libpq. The Markdown report goes to standard output, progress to
# standard error. Options are passed to the driver, e.g. --rounds=7.
# KESTRUM_BENCH_REPLICA=1 starts a streaming replica of the server too
# (scripts/with-replica.sh) and gives the engine its URL, so that the
# engine's reads go to the replica.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${KESTRUM_BENCH_BUILD:-build-bench}
jobs=${KESTRUM_BENCH_JOBS:-2}
# Warnings stay warnings here: the optimiser's false positives must not
# keep a measurement from being taken.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUM_WERROR=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target kestrum e2e_driver >&2

echo "load before the run: $(uptime)" >&2
if [ "${KESTRUM_BENCH_REPLICA:-}" = 1 ]; then
  # shellcheck disable=SC2016
  scripts/with-postgres.sh scripts/with-replica.sh bash -c \
    'exec "$0" "$@" --engine-env=KESTRUM_REPLICA_URLS="$KESTRUM_TEST_REPLICA_URL"' \
    "$build/bench/e2e_driver" --engine="$build/kestrum" "$@"
else
  scripts/with-postgres.sh "$build/bench/e2e_driver" --engine="$build/kestrum" "$@"
fi
echo "load after the run: $(uptime)" >&2
