#!/usr/bin/env bash
# run.sh [IN [OUT]]: builds the product (the module velcvxapo64 and the cvx
# tool) and runs audio through the module, driven by cvx the way the Windows
# audio engine drives it, with the default settings. With no IN it processes
# a generated demo signal; OUT defaults to out/processed.wav.
#
# The build's progress goes to standard error; its full output to
# build/release.log. When the build fails, the compiler's error is shown and
# run.sh exits 1.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/deps.sh" build

build="$root/build/release"
log="$root/build/release.log"
mkdir -p "$root/build"
if [ -f "$build/build.ninja" ]; then
  echo "run.sh: bringing build/release up to date ..." >&2
else
  echo "run.sh: building the module and cvx in build/release (the first build takes a minute or more) ..." >&2
fi

# Ninja's "[done/total]" lines become a percentage: on a terminal one line
# rewritten in place, otherwise a line every tenth of the way.
progress() {
  local line done total pct shown=-1 tty=0 rewritten=0
  if [ -t 2 ]; then tty=1; fi
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    if [[ "$line" =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
      done="${BASH_REMATCH[1]}"; total="${BASH_REMATCH[2]}"
      pct=$((100 * done / total))
      if [ "$tty" -eq 1 ]; then
        printf '\rrun.sh: building %3d%% (%d of %d steps)' "$pct" "$done" "$total" >&2
        rewritten=1
      elif [ $((pct / 10)) -gt "$shown" ]; then
        shown=$((pct / 10))
        echo "run.sh: building $pct% ($done of $total steps)" >&2
      fi
    fi
  done
  if [ "$rewritten" -eq 1 ]; then printf '\n' >&2; fi
}

: >"$log"
set +e
BUILD_TYPE=Release "$root/scripts/build.sh" "$build" -DVELCVX_BUILD_TESTS=OFF -DVELCVX_BUILD_BENCH=OFF 2>&1 |
  progress
status="${PIPESTATUS[0]}"
set -e
if [ "$status" -ne 0 ]; then
  echo "run.sh: the build failed (exit status $status). What the build said:" >&2
  # From ninja's first "FAILED:" (the failing step, its command and the
  # compiler's messages), else the end of the output (a configuration error).
  if grep -q '^FAILED: ' "$log"; then
    sed -n '/^FAILED: /,$p' "$log" | grep -v -E '^ninja: build stopped|^\[[0-9]+/[0-9]+\] ' | head -n 80 >&2
  else
    tail -n 40 "$log" >&2
  fi
  echo "run.sh: the whole output is in $log" >&2
  exit 1
fi

mkdir -p "$root/out"
if [ "$#" -ge 1 ]; then
  "$build/tools/cvx" process "$1" "${2:-$root/out/processed.wav}"
else
  "$build/tools/cvx" process --demo "$root/out/processed.wav"
fi
