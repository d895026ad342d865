#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test against a throwaway
# PostgreSQL and a PgBouncer in front of it. KESTRUM_SANITIZE=address|thread
# selects a sanitizer build (its own build directory).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

san=${KESTRUM_SANITIZE:-}
build=build${san:+-$san}
# Warnings are errors in the plain build; g++ reports false positives
# (maybe-uninitialized and the like) under the sanitizers, so there they
# stay warnings.
werror=ON
[ -n "$san" ] && werror=OFF
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTRUM_SANITIZE="$san" -DKESTRUM_WERROR=$werror >/dev/null
cmake --build "$build" -j"$(nproc)"

jobs=${KESTRUM_TEST_JOBS:-2}
# PgBouncer in front of the same server, for the tests that run through a
# transaction-mode pooler.
scripts/with-postgres.sh scripts/with-pgbouncer.sh \
  ctest --test-dir "$build" --output-on-failure -j"$jobs"
