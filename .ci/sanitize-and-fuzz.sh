#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# CI stage after the plain suite: the whole suite again, built with
# AddressSanitizer and UndefinedBehaviorSanitizer, then each fuzz target for a
# bounded time from its seed corpus. Any sanitizer finding, failed test or
# fuzzer crash fails the stage; every part runs anyway, so one run shows all.
#
#   FUZZ_SECONDS   time per fuzz target (default 60)
#   SKIP_SUITE=1   only the fuzzers; SKIP_FUZZ=1   only the sanitized suite
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}
failed=()

note() { printf '\n==== %s\n' "$*"; }

# --- The sanitized suite (gcc, the project's TARN_SANITIZE option) ---------
sanitized_suite() {
  note "sanitized build (build-asan)"
  cmake -S . -B build-asan -G Ninja -DTARN_SANITIZE=ON || return 1
  ninja -C build-asan || return 1

  # verify_asan_link_order=0: a test may preload a plain library (the e2e
  # stand-in) into an instrumented program; it only interposes file calls, so
  # the runtime still gets malloc first from the C library's point of view.
  # allocator_may_return_null=1: the out-of-memory tests run the daemon under
  # RLIMIT_DATA and expect malloc to fail, not the runtime to abort.
  export ASAN_OPTIONS=verify_asan_link_order=0:allocator_may_return_null=1:detect_leaks=1:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  note "sanitized suite: ctest -j$jobs"
  local rc=0
  # The root file systems (label chroot) run other people's programs by the
  # thousand under the instrumented library; some of them (wget, procps)
  # stall in their locale set-up under a preloaded sanitizer runtime. The
  # plain suite runs them.
  ctest --test-dir build-asan -j"$jobs" -LE chroot --output-on-failure > build-asan/ctest.log 2>&1 || rc=1
  # A finding in a process whose status no test looks at still counts.
  if grep -nE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' build-asan/ctest.log; then
    echo "sanitizer findings in the suite (above; full log build-asan/ctest.log)"
    rc=1
  fi
  if [ "$rc" != 0 ]; then
    grep -E '\*\*\*|Failed|tests passed|tests failed' build-asan/ctest.log | tail -60
    echo "--- first failures, in full:"
    grep -nE -A60 '\*\*\*(Failed|Exception|Timeout)' build-asan/ctest.log | head -400
  else
    tail -3 build-asan/ctest.log
  fi
  unset ASAN_OPTIONS UBSAN_OPTIONS
  return "$rc"
}

# --- The fuzzers (clang, libFuzzer) -----------------------------------------
fuzz_targets=(records_fuzzer load_fuzzer ident_fuzzer preload_args_fuzzer env_fuzzer program_fuzzer
  mount_options_fuzzer proc_stat_fuzzer bodies_fuzzer side_lines_fuzzer)
corpus_of() {
  case $1 in
    records_fuzzer) echo records ;;
    load_fuzzer) echo load ;;
    ident_fuzzer) echo ident ;;
    preload_args_fuzzer) echo preload_args ;;
    env_fuzzer) echo env ;;
    program_fuzzer) echo program ;;
    mount_options_fuzzer) echo mount_options ;;
    proc_stat_fuzzer) echo proc_stat ;;
    bodies_fuzzer) echo bodies ;;
    side_lines_fuzzer) echo side_lines ;;
  esac
}

run_fuzzer() {
  local t=$1 c
  c=$(corpus_of "$t")
  local work=build-fuzz/run/$t
  # Seeds that the fuzz build makes (binaries the tree does not hold) join
  # the tree's own.
  local seeds=("$root/fuzz/corpus/$c")
  [ ! -d "$root/build-fuzz/fuzz/corpus/$c" ] || seeds+=("$root/build-fuzz/fuzz/corpus/$c")
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  # New inputs go to the scratch corpus; the seeds in the tree stay as they
  # are. The target's own stderr is closed (the handlers trace there); the
  # fuzzer's report and the sanitizers' still reach the log.
  (cd "$work/artifacts" &&
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$root/build-fuzz/bin/$t" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
      -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$root/$work/artifacts/" \
      "$root/$work/corpus" "${seeds[@]}") > "$work/log" 2>&1
}

fuzzers() {
  note "fuzz build (build-fuzz, clang)"
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTARN_FUZZ=ON -DBUILD_TESTING=OFF || return 1
  ninja -C build-fuzz "${fuzz_targets[@]}" || return 1

  note "fuzzing, ${fuzz_seconds}s per target, side by side"
  local pids=() t i rc=0
  for t in "${fuzz_targets[@]}"; do
    run_fuzzer "$t" &
    pids+=($!)
  done
  for i in "${!fuzz_targets[@]}"; do
    t=${fuzz_targets[$i]}
    local st=0
    wait "${pids[$i]}" || st=$?
    local log=build-fuzz/run/$t/log
    local execs rate secs cov
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
    cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$log" | tail -1)
    printf '%-16s status %s, %s execs in %ss (%s/s), %s\n' "$t" "$st" "${execs:-?}" "${secs:-?}" \
      "${rate:-?}" "${cov:-no coverage line}"
    if [ "$st" != 0 ]; then
      rc=1
      echo "--- $t failed; its report:"
      grep -nE -B2 -A40 'ERROR: |==[0-9]+== ?ERROR|deadly signal|SUMMARY' "$log" | head -150
      local a
      for a in build-fuzz/run/$t/artifacts/*; do
        [ -f "$a" ] || continue
        echo "--- artifact $a ($(stat -c %s "$a") bytes), first bytes:"
        od -A d -t x1z "$a" | head -20
      done
    fi
  done
  return "$rc"
}

if [ "${SKIP_SUITE:-0}" != 1 ]; then
  sanitized_suite || failed+=("sanitized suite")
fi
if [ "${SKIP_FUZZ:-0}" != 1 ]; then
  fuzzers || failed+=("fuzzers")
fi

if [ "${#failed[@]}" != 0 ]; then
  note "FAILED: ${failed[*]}"
  exit 1
fi
note "sanitizers and fuzzers: no findings"
