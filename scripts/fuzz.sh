#!/usr/bin/env bash
# Builds the libFuzzer targets (build/fuzz: clang, the whole tree under
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs each for a
# bounded time from its seed corpus in tests/fuzz/corpus.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]    (default 60 s, every target)
#
# FUZZ_JOBS: targets run at once (default: the number of processors).
# Prints the executions per target; fails when any target crashed, leaked
# or timed out, keeping the input in build/fuzz/crashes/TARGET/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

build=build/fuzz
# The host calls handlers through function pointers of word-sized
# arguments (void*, long) rather than each handler's own parameter types,
# which the x86-64 and arm64 calling conventions pass alike; the function
# sanitizer would stop at every such call.
san="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined"
san+=" -fno-omit-frame-pointer -g"
link="-fsanitize=address,undefined -fno-sanitize=function"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXFER_FUZZ=ON \
  -DCMAKE_C_FLAGS="$san" -DCMAKE_CXX_FLAGS="$san" \
  -DCMAKE_EXE_LINKER_FLAGS="$link" -DCMAKE_SHARED_LINKER_FLAGS="$link" -DCMAKE_MODULE_LINKER_FLAGS="$link" \
  >/dev/null
built=()
for t in "${targets[@]}"; do
  if [ -f "tests/fuzz/$t.cpp" ]; then built+=("fuzz_$t"); else echo "fuzz: $t: no target (tests/fuzz/$t.cpp)" >&2; exit 2; fi
done
cmake --build "$build" -j"$(nproc)" --target "${built[@]}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Listing dates are shown in a fixed zone and the C locale's formats.
export TZ=UTC LC_ALL=C

run_one() {
  local t=$1
  local corpus=$build/corpus/$t crashes=$build/crashes/$t log=$build/logs/$t.log
  mkdir -p "$corpus" "$crashes" "$build/logs"
  rm -f "$crashes"/*
  # The first folder receives what the run finds; the seeds stay untouched.
  "$build/fuzz/fuzz_$t" "$corpus" "tests/fuzz/corpus/$t" \
    -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$crashes/" >"$log" 2>&1 && echo 0 >"$log.rc" || echo $? >"$log.rc"
}

jobs=${FUZZ_JOBS:-$(nproc)}
for t in "${targets[@]}"; do
  rm -f "$build/logs/$t.log.rc"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$t" &
done
wait

status=0
for t in "${targets[@]}"; do
  log=$build/logs/$t.log
  rc=$(cat "$log.rc" 2>/dev/null || echo "?")
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  if [ "$rc" = 0 ]; then
    printf 'fuzz: %-15s %6s s  %10s executions  ok\n' "$t" "$seconds" "${execs:-?}"
  else
    status=1
    printf 'fuzz: %-15s %6s s  %10s executions  FAILED (exit %s; log %s)\n' "$t" "$seconds" "${execs:-?}" "$rc" "$log"
    ls "$build/crashes/$t"/* 2>/dev/null | sed 's/^/fuzz:   kept /'
    grep -m3 -E 'ERROR|check failed|runtime error' "$log" | sed 's/^/fuzz:   /' || true
  fi
done
exit $status
