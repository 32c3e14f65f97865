#!/usr/bin/env bash
# Installs what is missing, builds the optimised configuration and renders the
# built-in sample with every blur type into DIR (default hazeloom-demo).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
install_deps

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ >/dev/null
cmake --build build/release -j "$(nproc)" --target hazeloom
build/release/src/cli/hazeloom demo "${1:-hazeloom-demo}"
