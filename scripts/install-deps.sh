#!/usr/bin/env bash
# Installs whatever the build, the tests and the demo need and the machine
# lacks. Safe to run again; assumes nothing about earlier runs.
set -euo pipefail

pkgs=(build-essential cmake ninja-build pkg-config libpq-dev libboost-json1.81-dev
      libgtest-dev libgmock-dev libbenchmark-dev postgresql-15 pgbouncer python3 ccache)
if [ "${KESTRUM_WITH_CLANG:-0}" = 1 ]; then
  pkgs+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
