#!/usr/bin/env bash
# make bench: an optimised build, then every benchmark in one table-like report.
# With BASELINE=<git revision>, that revision is built too and the end-to-end
# figures of both are taken side by side, in turns, in one run.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v strace >/dev/null || EXTRA_PKGS=strace bash scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DNW_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc)"
baseline=""
if [ -n "${BASELINE:-}" ]; then
  rm -rf build-bench-baseline
  git worktree add --detach build-bench-baseline/src "$BASELINE" >/dev/null
  trap 'git worktree remove --force build-bench-baseline/src' EXIT
  cmake -S build-bench-baseline/src -B build-bench-baseline -DCMAKE_BUILD_TYPE=Release -DNW_TESTS=OFF >/dev/null
  cmake --build build-bench-baseline -j "$(nproc)" --target nudgewire
  baseline=build-bench-baseline
fi
echo; echo "== configuration loader"; ./build-bench/bench_ini
echo; echo "== XML reader"; ./build-bench/bench_xml --benchmark_counters_tabular=true
echo; echo "== ping answers"; ./build-bench/bench_pings
echo; echo "== login: the client's SASL computation"; ./build-bench/bench_scram
echo; echo "== end to end"; /usr/bin/python3 bench/e2e.py build-bench $baseline
