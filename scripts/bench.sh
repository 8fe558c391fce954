#!/usr/bin/env bash
# make bench: an optimised build, then every benchmark in one table-like report.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v strace >/dev/null || { SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo; $SUDO apt-get install -y -qq strace >/dev/null || true; }
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DNW_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc)"
echo; echo "== configuration loader"; ./build-bench/bench_ini
echo; echo "== XML reader"; ./build-bench/bench_xml --benchmark_counters_tabular=true
echo; echo "== ping answers"; ./build-bench/bench_pings
echo; echo "== end to end"; /usr/bin/python3 bench/e2e.py build-bench
