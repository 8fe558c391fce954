#!/usr/bin/env bash
# Builds and runs every test through CTest: a normal build, the same suite
# under AddressSanitizer + UndefinedBehaviorSanitizer, and the concurrency
# tests under ThreadSanitizer. Exits non-zero if anything failed.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
status=0

export ASAN_OPTIONS="exitcode=86:abort_on_error=0:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=86"
export TSAN_OPTIONS="exitcode=86:halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"

stage() {  # name builddir cmake-flags ctest-args...
  local name=$1 dir=$2 flags=$3
  shift 3
  echo "=== $name"
  if ! cmake -S . -B "$dir" $flags >"$dir.cmake.log" 2>&1; then
    cat "$dir.cmake.log"; echo "=== $name: configure FAILED"; status=1; return
  fi
  if ! cmake --build "$dir" -j "$jobs"; then
    echo "=== $name: build FAILED"; status=1; return
  fi
  # Two slots a core: a unit test takes two, an integration module, which
  # mostly waits, one (CMakeLists.txt).
  if ! ctest --test-dir "$dir" --output-on-failure -j "$((2 * jobs))" "$@"; then
    echo "=== $name: tests FAILED"; status=1
  fi
}

mkdir -p build
# The tests switched on here too: make alone configures the program only.
stage "tests" build "-DNW_TESTS=ON -DNW_BENCH=ON"
if [ "${NW_QUICK:-0}" != 1 ]; then
  stage "tests under AddressSanitizer + UndefinedBehaviorSanitizer" build-asan \
    "-DCMAKE_BUILD_TYPE=Debug -DNW_SANITIZE=address,undefined -DNW_BENCH=OFF -DNW_EXPAT_RUNTIME_LOOKUP=ON"
  stage "concurrency tests under ThreadSanitizer" build-tsan \
    "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNW_SANITIZE=thread -DNW_BENCH=OFF" -L concurrency
fi
[ $status -eq 0 ] && echo "=== all checks passed" || echo "=== some checks FAILED"
exit $status
