#!/usr/bin/env bash
# test.sh [--sanitize|--tsan] [--build-only]: builds with warnings as errors
# and runs the tests.
#   (no flag)     every test
#   --sanitize    every test under AddressSanitizer + UndefinedBehaviorSanitizer
#   --tsan        the tests labelled "threaded" under ThreadSanitizer (the
#                 other test programs are not built there)
#   --build-only  builds what the tests need and runs none (CI builds first,
#                 so that a step that needs the build can start before the
#                 tests have run)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/test"; args=(-DVELCVX_WERROR=ON)
# What the tests need: the plain build also builds the benchmarks.
purposes=(test browser)
usage() { echo "usage: test.sh [--sanitize|--tsan] [--build-only]" >&2; exit 2; }
mode=""
build_only=0
for arg in "$@"; do
  case "$arg" in
    --sanitize|--tsan) [ -z "$mode" ] || usage; mode="$arg" ;;
    --build-only) build_only=1 ;;
    *) usage ;;
  esac
done
case "$mode" in
  --sanitize) build="$root/build/asan"; args+=(-DVELCVX_SANITIZE=ON -DVELCVX_BUILD_BENCH=OFF) ;;
  --tsan) build="$root/build/tsan"; args+=(-DVELCVX_TSAN=ON -DVELCVX_BUILD_BENCH=OFF) ;;
  "") purposes+=(bench) ;;
esac
"$root/scripts/deps.sh" "${purposes[@]}"
"$root/scripts/build.sh" "$build" "${args[@]}"
if [ "$build_only" -eq 1 ]; then exit 0; fi
# intercept_tls_get_addr=0: the leak checker of GCC 12's runtime takes a
# shared object's thread-local block that happens to start 16 bytes into a
# page for an old glibc's block with a size header in front, reads a size
# from the variables themselves, and its stop-the-world tracer crashes
# scanning that range at exit ("Tracer caught signal 11"). The loaded
# modules' thread-locals hold no pointers, so the checker loses nothing by not
# tracking them; stacks, static TLS, globals and the heap are still scanned.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0}"
# The leaks of libraries we do not own are listed, and only those, in
# lsan-suppressions.txt.
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/scripts/lsan-suppressions.txt:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
filter=()
if [ "$mode" = "--tsan" ]; then filter=(-L threaded); fi
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
# The tests run with homes of their own (cmake/test_homes.cmake.in,
# scripts/test-home.sh); what they keep for a user must not appear in the
# real one. Other programs may use the real ~/.cache/velcvx meanwhile, so a
# store counts as this run's when it is newer than the run and made for a
# module of this tree.
realHome="${HOME:-}"
stamp="$build/test-run.stamp"
: > "$stamp"
status=0
ctest --test-dir "$build" --output-on-failure --parallel "${VELCVX_JOBS:-$(nproc)}" --timeout 300 "${filter[@]}" ||
  status=$?
if [ -n "$realHome" ] && [ -d "$realHome/.cache/velcvx" ]; then
  leaked=0
  for store in "$realHome"/.cache/velcvx/*/; do
    [ -f "$store/module" ] && [ "$store" -nt "$stamp" ] || continue
    module="$(cat "$store/module" 2>/dev/null || true)"
    case "$module" in
      "$root"/*)
        echo "test.sh: a test wrote $store into the real home (its module: $module)" >&2
        leaked=1 ;;
    esac
  done
  if [ "$leaked" -ne 0 ]; then
    echo "test.sh: tests must keep to the home they are given (HOME, XDG_CACHE_HOME)" >&2
    [ "$status" -ne 0 ] || status=1
  fi
fi
exit "$status"
