#!/usr/bin/env bash
# Installs what is missing; checks the formatting; builds the optimised (GCC)
# and the sanitizer (Clang, ASan+UBSan with leak checking) configurations and
# runs the whole suite in both; runs clang-tidy over src/; and builds a
# ThreadSanitizer configuration that runs the concurrency tests. The client
# tests (the Python module under pytest, the frei0r effects in ffmpeg and
# melt) run in the optimised configuration, and in the sanitizer one with the
# address sanitizer's runtime preloaded into python3 and ffmpeg, without leak
# checking and without melt, which hangs at start-up under a preloaded
# runtime (see hz_add_pytest in tests/CMakeLists.txt); not under TSan.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
install_deps

jobs=$(nproc)
run_config() {  # name, ctest arguments (up to --), extra cmake arguments...
  local dir="build/$1"
  shift
  local tests=()
  while [ "$1" != "--" ]; do
    tests+=("$1")
    shift
  done
  shift
  cmake -S . -B "$dir" -G Ninja -DHZ_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${tests[@]}"
}

echo "== clang-format"
find src tests bench \( -name '*.cpp' -o -name '*.h' \) -print0 |
  xargs -0 clang-format --dry-run --Werror

run_config release -- -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++
# The sanitizer build also holds the fuzz targets (fuzz/, docs/fuzzing.md).
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_config asan -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DHZ_SANITIZE=ON -DHZ_FUZZ=ON -DHZ_BENCH=OFF

echo "== fuzz (bounded: about a minute in all)"
fuzz_run() {  # target, seed corpus
  local work
  work=$(mktemp -d)
  cp -r "$2"/. "$work"
  LSAN_OPTIONS="suppressions=$PWD/tests/cli/lsan.supp" ASAN_OPTIONS=detect_leaks=1 \
    "build/asan/fuzz/$1" -max_total_time=30 -timeout=25 -rss_limit_mb=4096 \
    -artifact_prefix="build/$1-" "$work" 2>&1 | tail -n 3
  local status=${PIPESTATUS[0]}
  rm -rf "$work"
  return "$status"
}
fuzz_run hz_fuzz_effect fuzz/corpus/effect
fuzz_run hz_fuzz_image tests/cli/fuzz-seeds

echo "== clang-tidy"
# Over the sanitizer configuration's compile database (Clang's own flags).
run-clang-tidy -p build/asan -j "$jobs" -quiet "$PWD/src/" >build/clang-tidy.log 2>&1 ||
  { cat build/clang-tidy.log; exit 1; }

TSAN_OPTIONS="halt_on_error=1:suppressions=$PWD/tests/tsan.supp" \
  run_config tsan -L concurrency -- -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DHZ_TSAN=ON -DHZ_BENCH=OFF
