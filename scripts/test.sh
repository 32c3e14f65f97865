#!/usr/bin/env bash
# Installs what is missing, builds the optimised (GCC) and the sanitizer (Clang,
# ASan+UBSan with leak checking) configurations, and runs the whole suite in both.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
install_deps

jobs=$(nproc)
run_config() {  # name, extra cmake arguments...
  local dir="build/$1"
  shift
  cmake -S . -B "$dir" -G Ninja -DHZ_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

run_config release -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_config asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DHZ_SANITIZE=ON -DHZ_BENCH=OFF
