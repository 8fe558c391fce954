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
export TSAN_OPTIONS="exitcode=86:halt_on_error=1:second_deadlock_stack=1"

# Configures and builds; the output goes to <builddir>.build.log, and the
# last of it to the terminal should the build fail.
build() {  # name builddir cmake-flags
  local name=$1 dir=$2 flags=$3
  if ! cmake -S . -B "$dir" $flags >"$dir.build.log" 2>&1 || ! cmake --build "$dir" -j "$jobs" >>"$dir.build.log" 2>&1; then
    tail -n 60 "$dir.build.log"; echo "=== $name: build FAILED (whole log: $dir.build.log)"; return 1
  fi
}

tests() {  # name builddir ctest-args...
  local name=$1 dir=$2
  shift 2
  echo "=== $name"
  # Two slots a core: a unit test takes two, an integration class, which
  # mostly waits, one (CMakeLists.txt).
  if ! ctest --test-dir "$dir" --output-on-failure -j "$((2 * jobs))" "$@"; then
    echo "=== $name: tests FAILED"; status=1
  fi
}

ASAN_NAME="tests under AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_FLAGS="-DCMAKE_BUILD_TYPE=Debug -DNW_SANITIZE=address,undefined -DNW_BENCH=OFF -DNW_EXPAT_RUNTIME_LOOKUP=ON"
TSAN_NAME="concurrency tests under ThreadSanitizer"
TSAN_FLAGS="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNW_SANITIZE=thread -DNW_BENCH=OFF"

mkdir -p build
# The tests switched on here too: make alone configures the program only.
echo "=== building"
build "tests" build "-DNW_TESTS=ON -DNW_BENCH=ON" || status=1
if [ "${NW_QUICK:-0}" != 1 ]; then
  # The sanitizer builds go on beside the tests, which mostly wait on their
  # servers, one after the other and behind them in the CPU's queue; each
  # build's status in its file.
  rm -f build-asan.status build-tsan.status
  (
    nice -n 10 bash -c "$(declare -f build); jobs=$jobs; build '$ASAN_NAME' build-asan '$ASAN_FLAGS'"
    echo $? >build-asan.status
    nice -n 10 bash -c "$(declare -f build); jobs=$jobs; build '$TSAN_NAME' build-tsan '$TSAN_FLAGS'"
    echo $? >build-tsan.status
  ) &
  builds=$!
fi
[ $status -eq 0 ] && tests "tests" build
if [ "${NW_QUICK:-0}" != 1 ]; then
  while [ ! -s build-asan.status ]; do sleep 1; done
  if [ "$(cat build-asan.status)" = 0 ]; then tests "$ASAN_NAME" build-asan; else status=1; fi
  wait "$builds"
  if [ "$(cat build-tsan.status)" = 0 ]; then tests "$TSAN_NAME" build-tsan -L concurrency; else status=1; fi
fi
[ $status -eq 0 ] && echo "=== all checks passed" || echo "=== some checks FAILED"
exit $status
