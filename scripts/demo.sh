#!/usr/bin/env bash
# Installs what is missing, builds the engine, starts a throwaway PostgreSQL,
# pushes the example schema and runs a short scripted session over the
# engine's JSON-RPC pipe. On a terminal, the session then stays open so you
# can type requests yourself (one JSON-RPC request per line; Ctrl-D ends).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target kestrum

interactive=0
[ -t 0 ] && interactive=1
KESTRUM_SCHEMA_PATH="$PWD/examples/schema.kestrum" \
  scripts/with-postgres.sh python3 scripts/demo_session.py build/kestrum examples/schema.kestrum "$interactive"
