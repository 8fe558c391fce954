#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS
# (default 30), all at once, in the build directory FUZZ_BUILD (default
# build-fuzz; one directory for each release, so that the objects of two
# compilers never meet). New inputs go to its corpus/; findings (crash-*,
# leak-*, timeout-*) to its findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(realpath -m "${FUZZ_BUILD:-build-fuzz}")
bash scripts/install-deps.sh build fuzz
secs=${FUZZ_SECONDS:-30}
# The newest clang installed with its libFuzzer runtime (what the install took).
cxx=""
for n in $(ls /usr/bin | sed -n 's/^clang++-\([0-9][0-9]*\)$/\1/p' | sort -rn); do
  if dpkg-query -W -f='${Status}' "libclang-rt-$n-dev" 2>/dev/null | grep -q 'install ok installed'; then
    cxx=clang++-$n; break
  fi
done
[ -n "$cxx" ] || { echo "fuzz.sh: no clang++-N with libclang-rt-N-dev installed" >&2; exit 1; }
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNW_FUZZ=ON -DNW_TESTS=OFF -DNW_BENCH=OFF -DNW_SANITIZE=address,undefined >/dev/null
cmake --build "$build" -j "$(nproc)"
mkdir -p "$build/findings"
pids=()
for seeds in tests/fuzz/corpus/*/; do
  t=$(basename "$seeds")
  mkdir -p "$build/corpus/$t"
  ( cd "$build/findings" &&
    "$build/$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 "$build/corpus/$t" "$root/$seeds" >"$build/$t.log" 2>&1 ) &
  pids+=($!)
done
fail=0
for p in "${pids[@]}"; do wait "$p" || fail=1; done
for seeds in tests/fuzz/corpus/*/; do
  t=$(basename "$seeds")
  # The runs, and the coverage of the last report: edges (cov) and features (ft).
  printf '%-18s %s%s\n' "$t" "$(grep -E 'stat::number_of_executed_units' "$build/$t.log" | awk '{print $2 " runs"}')" \
    "$(grep -E '^#[0-9]+[[:space:]].*cov: ' "$build/$t.log" | tail -1 | awk '{print ", cov " $4 ", ft " $6}')"
done
if [ $fail -ne 0 ] || ls "$build/findings/" | grep -q .; then
  echo "findings:"; ls "$build/findings"; exit 1
fi
echo "no findings"
