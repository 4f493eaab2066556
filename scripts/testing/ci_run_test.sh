#!/usr/bin/env bash
# ci_run_test.sh ROOT: .ci/run in a scratch tree of its own, with test.sh,
# package-deb.sh, fuzz.sh and windows-test.sh replaced by stand-ins that record how they were
# run and fail when told to (STEP_FAIL names the failing command's words):
#   - every step runs, each with the words the README gives it, and the
#     Windows tests only after the Linux build they compare with;
#   - the run exits 0 when every step passed, 1 when any failed, and then
#     shows the failed step's whole log, its lines marked with its name;
#   - a failed Linux build leaves the Windows tests not run (and says so),
#     the other steps still run;
#   - an interrupted run stops the steps it started.
set -euo pipefail
root="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

tree="$scratch/tree"
mkdir -p "$tree/.ci" "$tree/scripts"
cp "$root/.ci/run" "$tree/.ci/run"
# One stand-in for the three scripts: it logs "NAME ARGS" with the time it
# started and ended, prints a line of its own, and fails when its words are
# those in $STEP_FAIL. STEP_SLEEP makes it last that long.
for script in test.sh package-deb.sh fuzz.sh windows-test.sh; do
  cat >"$tree/scripts/$script" <<'STUB'
#!/usr/bin/env bash
name="$(basename "$0")${*:+ $*}"
calls="$(dirname "$0")/../calls"
echo "start $name" >>"$calls"
echo "$$" >>"$calls.pids"
echo "output of $name"
sleep "${STEP_SLEEP:-0}" &
wait $!
echo "end $name" >>"$calls"
if [ "${STEP_FAIL:-}" = "$name" ]; then echo "the failure of $name"; exit 3; fi
STUB
  chmod +x "$tree/scripts/$script"
done

run_ci() {  # runs .ci/run with the environment given; its output in $out, status in $status
  rm -f "$tree/calls"
  status=0
  out="$(cd "$tree" && env "$@" bash .ci/run 2>&1)" || status=$?
}
called() { grep -qx "start $1" "$tree/calls"; }

# ---- every step passes ----
run_ci VELCVX_JOBS=2
[ "$status" -eq 0 ] || fail "all steps passed, yet .ci/run exited $status: $out"
for step in "test.sh --build-only" "test.sh" "package-deb.sh build/test" "test.sh --tsan" "test.sh --sanitize" \
            "fuzz.sh 20" \
            "windows-test.sh --build-only" "windows-test.sh"; do
  called "$step" || fail "no step ran $step"
done
# The Windows tests start after the Linux build has ended.
build_end="$(grep -nx "end test.sh --build-only" "$tree/calls" | cut -d: -f1)"
windows_start="$(grep -nx "start windows-test.sh" "$tree/calls" | cut -d: -f1)"
[ -n "$build_end" ] && [ -n "$windows_start" ] && [ "$windows_start" -gt "$build_end" ] ||
  fail "the Windows tests started before the Linux build ended: $(cat "$tree/calls")"
grep -q "output of" <<<"$out" && fail "a passing step's log was shown: $out"
[ -f "$tree/build/ci/tests.log" ] && grep -q "output of test.sh" "$tree/build/ci/tests.log" ||
  fail "no log of the step tests in build/ci/"

# ---- one step fails: the run fails, the step's log is shown, the rest run ----
run_ci VELCVX_JOBS=2 STEP_FAIL="test.sh --sanitize"
[ "$status" -eq 1 ] || fail "a failed step left .ci/run's status at $status"
grep -q "asan| the failure of test.sh --sanitize" <<<"$out" ||
  fail "the failed step's log is not shown, line by line under its name: $out"
grep -q "FAILED  asan" <<<"$out" || fail "the summary does not name the failed step: $out"
for step in "test.sh --tsan" "windows-test.sh" "fuzz.sh 20"; do
  called "$step" || fail "after another step failed, $step did not run"
done

# ---- the Linux build fails: the Windows tests do not run, and say why ----
run_ci VELCVX_JOBS=2 STEP_FAIL="test.sh --build-only"
[ "$status" -eq 1 ] || fail "a failed build left .ci/run's status at $status"
called "windows-test.sh" && fail "the Windows tests ran without the Linux build they compare with"
grep -q "windows: NOT RUN" <<<"$out" || fail "the Windows tests' step does not say it did not run: $out"
called "test.sh --sanitize" || fail "after the build failed, the sanitizer step did not run"

# ---- an interrupted run stops its steps ----
rm -f "$tree/calls" "$tree/calls.pids"
(cd "$tree" && STEP_SLEEP=30 exec bash .ci/run >/dev/null 2>&1) &
ci=$!
for _ in $(seq 1 100); do
  [ "$(grep -c '^start' "$tree/calls" 2>/dev/null || echo 0)" -ge 3 ] && break
  sleep 0.1
done
kill -TERM "$ci"
wait "$ci" || true
running() {  # the stand-ins still running
  local pid
  while read -r pid; do if kill -0 "$pid" 2>/dev/null; then echo "$pid"; fi; done <"$tree/calls.pids"
}
stopped=0
for _ in $(seq 1 100); do
  if [ -z "$(running)" ]; then stopped=1; break; fi
  sleep 0.1
done
[ "$stopped" -eq 1 ] || fail "steps still run after .ci/run was interrupted: $(running | tr '\n' ' ')"
grep -q "^start windows-test.sh$" "$tree/calls" && fail "an interrupted run went on to its next steps"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "ci_run_test: all checks passed"
