#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/fuzz_*.cpp) with clang, ASan and UBSan
# in build-fuzz and runs each for FUZZ_SECONDS (default 60). A target's
# corpus grows in build-fuzz/corpus/<target>; fuzz/seeds/<target>/ and
# fuzz/<target>.dict are used when present. Extra arguments go to every
# fuzzer run (e.g. -jobs=2). FUZZ_TARGETS="a b" limits the run to those.
# Exits non-zero on the first target that finds a crash; the reproducer is
# left in build-fuzz/artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

KESTRUM_WITH_CLANG=1 scripts/install-deps.sh

seconds=${FUZZ_SECONDS:-60}
build=build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DKESTRUM_FUZZ=ON -DKESTRUM_SANITIZE=address \
  -DKESTRUM_WERROR=OFF -DKESTRUM_BUILD_TESTS=OFF -DKESTRUM_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null

targets=()
if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  for src in fuzz/fuzz_*.cpp; do
    [ -e "$src" ] || continue
    targets+=("$(basename "$src" .cpp)")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets" >&2
  exit 1
fi
cmake --build "$build" --target "${targets[@]}" -j"${FUZZ_BUILD_JOBS:-2}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/")
  [ -f "fuzz/$t.dict" ] && args+=(-dict="fuzz/$t.dict")
  dirs=("$corpus")
  [ -d "fuzz/seeds/$t" ] && dirs+=("fuzz/seeds/$t")
  echo "== $t for ${seconds}s" >&2
  "$build/fuzz/$t" "${args[@]}" "$@" "${dirs[@]}"
done
