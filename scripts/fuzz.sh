#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS
# (default 30), all at once. New inputs go to build-fuzz/corpus; findings
# (crash-*, leak-*, timeout-*) to build-fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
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
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNW_FUZZ=ON -DNW_TESTS=OFF -DNW_BENCH=OFF -DNW_SANITIZE=address,undefined >/dev/null
cmake --build build-fuzz -j "$(nproc)"
mkdir -p build-fuzz/findings
pids=()
for seeds in tests/fuzz/corpus/*/; do
  t=$(basename "$seeds")
  mkdir -p "build-fuzz/corpus/$t"
  ( cd build-fuzz/findings &&
    ../"$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 "../corpus/$t" "../../$seeds" >"../$t.log" 2>&1 ) &
  pids+=($!)
done
fail=0
for p in "${pids[@]}"; do wait "$p" || fail=1; done
for seeds in tests/fuzz/corpus/*/; do
  t=$(basename "$seeds")
  printf '%-18s %s\n' "$t" "$(grep -E 'stat::number_of_executed_units' "build-fuzz/$t.log" | awk '{print $2 " runs"}')"
done
if [ $fail -ne 0 ] || ls build-fuzz/findings/ | grep -q .; then
  echo "findings:"; ls build-fuzz/findings; exit 1
fi
echo "no findings"
