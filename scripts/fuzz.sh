#!/usr/bin/env bash
# fuzz.sh [SECONDS [TARGET...]]: builds the fuzz targets with clang (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) and runs each for SECONDS
# (default 30), starting from its seed corpus in fuzz/corpus/<target>/.
#
#   FUZZ_FORK=N   run N fuzzing processes per target (libFuzzer -fork=N)
#   FUZZ_RUNS=N   stop each target after N inputs instead of after SECONDS
#   FUZZ_BUILD=DIR build and keep the corpus in DIR (default build/fuzz)
#   FUZZ_PARALLEL=N run N targets at a time (default 1); CI runs
#                 ${VELCVX_JOBS:-3}, so that more targets cost no more time
#
# Inputs are at most 20000 bytes, or the target's own limit below (the .reg
# targets take larger files, so that a cost that grows faster than the file
# shows as a timeout).
#
# Inputs found along the way go to DIR/corpus/<target>/ (kept between runs);
# a failing input is saved as DIR/artifacts/<target>/crash-*
# and reported. Copy a crash input into fuzz/corpus/<target>/ once it is
# fixed: every build replays the seed corpus as a test. Exit status: 0 when
# every target ran clean, 1 otherwise.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-30}"
shift || true
all_targets=(engine registrar value_file reg_file coefficient_blob wave_format
             reg_apply store_names tuning_blob trace_csv cvx_args ui_request)
# Options of one target: cvx_args runs commands that print.
extra_args_of() {
  case "$1" in
    cvx_args) echo -close_fd_mask=3 ;;
  esac
}
max_len_of() {
  case "$1" in
    reg_file|reg_apply) echo 200000 ;;
    *) echo 20000 ;;
  esac
}

"$root/scripts/deps.sh" fuzz
build="${FUZZ_BUILD:-$root/build/fuzz}"
CC=clang CXX=clang++ "$root/scripts/build.sh" "$build" -DVELCVX_FUZZ=ON -DVELCVX_WERROR=ON \
  -DVELCVX_BUILD_TESTS=OFF -DVELCVX_BUILD_BENCH=OFF

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for t in "${all_targets[@]}"; do
    # Targets over components that are not in the tree yet are not built.
    if [ -x "$build/fuzz/fuzz_$t" ]; then targets+=("$t"); fi
  done
fi

# intercept_tls_get_addr=0: as in test.sh, which says why.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Runs one target; its summary goes to DIR/fuzz_<target>.summary and its
# status is the run's.
run_target() {
  local t="$1"
  local exe="$build/fuzz/fuzz_$t"
  local seeds="$root/fuzz/corpus/$t"
  local work="$build/corpus/$t"
  local artifacts="$build/artifacts/$t"
  local summary="$build/fuzz_$t.summary"
  mkdir -p "$work" "$artifacts"
  local args=(-timeout=25 -rss_limit_mb=2048 "-max_len=$(max_len_of "$t")" -print_final_stats=1
              "-artifact_prefix=$artifacts/")
  if [ -n "${FUZZ_RUNS:-}" ]; then args+=("-runs=$FUZZ_RUNS"); else args+=("-max_total_time=$seconds"); fi
  if [ -n "${FUZZ_FORK:-}" ]; then args+=("-fork=$FUZZ_FORK" -ignore_crashes=0); fi
  local extra
  extra="$(extra_args_of "$t")"
  if [ -n "$extra" ]; then args+=($extra); fi
  local log="$build/fuzz_$t.log"
  {
    local budget="$seconds s"
    if [ -n "${FUZZ_RUNS:-}" ]; then budget="$FUZZ_RUNS runs"; fi
    echo "== fuzz_$t ($budget${FUZZ_FORK:+, $FUZZ_FORK processes})"
    if "$exe" "${args[@]}" "$work" "$seeds" >"$log" 2>&1; then
      # Executions: the final statistics (one process) or the fork mode's last line.
      local execs
      execs="$(grep -Eo 'stat::number_of_executed_units: [0-9]+' "$log" | tail -1 | grep -Eo '[0-9]+$' || true)"
      if [ -z "$execs" ]; then execs="$(grep -Eo '^#[0-9]+' "$log" | tail -1 | tr -d '#' || true)"; fi
      echo "   clean: ${execs:-?} inputs run, corpus $(find "$work" -type f | wc -l) files"
      echo ok >"$summary.status"
    else
      echo "   FAILED: see $log; inputs saved in $artifacts/"
      grep -E 'ERROR|invariant failed|runtime error|SUMMARY' "$log" | head -n 8 | sed 's/^/   /'
      echo failed >"$summary.status"
    fi
  } >"$summary"
}

parallel="${FUZZ_PARALLEL:-1}"
running=0
for t in "${targets[@]}"; do
  rm -f "$build/fuzz_$t.summary.status"
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true
passed=0
failed=0
for t in "${targets[@]}"; do
  cat "$build/fuzz_$t.summary"
  if [ "$(cat "$build/fuzz_$t.summary.status" 2>/dev/null)" = ok ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
