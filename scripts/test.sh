#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test against a throwaway
# PostgreSQL, a PgBouncer in front of it and a streaming replica of it. KESTRUM_SANITIZE=address|thread
# selects a sanitizer build (its own build directory, without the
# benchmarks). KESTRUM_TEST_TARGETS names test binaries (e.g.
# "common_tests connector_tests") to build and run instead of all of them.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

san=${KESTRUM_SANITIZE:-}
build=build${san:+-$san}
# Warnings are errors in the plain build; g++ reports false positives
# (maybe-uninitialized and the like) under the sanitizers, so there they
# stay warnings.
werror=ON
bench=ON
[ -n "$san" ] && werror=OFF && bench=OFF
launcher=()
if command -v ccache >/dev/null; then
  # Paths below the checkout are hashed relative to it, so another clone of
  # the same tree reuses the cache.
  export CCACHE_BASEDIR="$PWD"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
  -DKESTRUM_SANITIZE="$san" -DKESTRUM_WERROR=$werror -DKESTRUM_BUILD_BENCH=$bench >/dev/null

targets=${KESTRUM_TEST_TARGETS:-}
filter=()
if [ -n "$targets" ]; then
  # shellcheck disable=SC2086
  cmake --build "$build" -j"$(nproc)" --target $targets
  filter=(-L "^(${targets// /|})\$")
else
  cmake --build "$build" -j"$(nproc)"
fi

jobs=${KESTRUM_TEST_JOBS:-2}
# PgBouncer in front of the same server, for the tests that run through a
# transaction-mode pooler, and a streaming replica of it, for the tests of
# reads on replicas.
scripts/with-postgres.sh scripts/with-pgbouncer.sh scripts/with-replica.sh \
  ctest --test-dir "$build" --output-on-failure -j"$jobs" "${filter[@]}"
