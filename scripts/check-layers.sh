#!/usr/bin/env bash
# check-layers.sh: checks every #include "..." of the tree against the
# allowed arrows between components (docs/architecture.md). The build
# enforces the same arrows (each target sees only the headers of what it
# links); this check names the rule a file breaks, and also catches product
# files that include a test helper. Exit status 0 when every include is
# allowed, 1 otherwise.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# component: the longest of these folder prefixes that a path starts with.
components=(engine/core engine/framer engine/leveler engine/filterbank engine/testing engine
            tuning settings platform apo lv2 toolkit measure install/endpoint install/setup pipewire ui
            tools/cli tools fuzz bench reliability windows)
componentOf() {
  local path="$1" c
  for c in "${components[@]}"; do
    case "$path" in "$c"/*) echo "$c"; return ;; esac
  done
  echo "?"
}

# What each component may include, besides itself. Test files (*_test.cpp)
# and testing/ folders may also include the testing/ helpers of the
# components they may include (and engine/testing from any engine floor),
# including those of another room of their own component.
declare -A allowed=(
  [engine/core]=""
  [engine/framer]="engine/core"
  [engine/leveler]="engine/core engine/framer"
  [engine/filterbank]="engine/core"
  [engine]="engine/core engine/framer engine/leveler engine/filterbank"
  [engine/testing]="engine/core engine/framer engine/leveler engine/filterbank engine"
  [platform]=""
  [tuning]="engine/core engine/filterbank"
  [settings]="engine/core engine/filterbank tuning platform"
  [apo]="engine/core engine/framer engine/leveler engine/filterbank engine tuning settings platform"
  [lv2]="engine/core engine/framer engine/leveler engine/filterbank engine tuning settings"
  [toolkit]="engine/core engine/filterbank tuning settings platform"
  [measure]="engine/core engine/filterbank tuning settings platform toolkit"
  [install/endpoint]="engine/core engine/filterbank tuning settings platform toolkit"
  [install/setup]="engine/core engine/filterbank tuning settings platform toolkit install/endpoint"
  [pipewire]="engine/core engine/filterbank tuning settings platform toolkit"
  [ui]="engine/core engine/framer engine/leveler engine/filterbank engine tuning settings platform toolkit
        install/endpoint pipewire measure"
  [tools]="engine/core engine/framer engine/leveler engine/filterbank engine tuning settings platform toolkit
           install/endpoint install/setup measure"
  [tools/cli]="engine/core engine/framer engine/leveler engine/filterbank engine tuning settings platform toolkit
               install/endpoint install/setup pipewire ui tools measure"
  [fuzz]="*"
  [bench]="*"
  [reliability]="*"
  [windows]="*"
)

# What the tests (and testing/ helpers) of a component may use besides: the
# programs' tests run over a scratch store (tools/host) with the tools' test
# helpers (tools/testing), and a test of the developer tools may drive a cvx
# subcommand. Nothing else includes tools/cli: it is the top.
declare -A testsMayUse=(
  [toolkit]="tools"
  [measure]="engine engine/framer engine/leveler"
  [install/endpoint]="tools"
  [install/setup]="tools"
  [pipewire]="tools"
  [ui]="tools"
  [tools]="tools/cli"
)

failures=0
while IFS= read -r file; do
  from="$(componentOf "$file")"
  [ "$from" = "?" ] && continue   # not part of a component (build probes)
  isTest=0
  case "$file" in *_test.cpp|*/testing/*|fuzz/*|bench/*|reliability/*|windows/*) isTest=1 ;; esac
  uses="${allowed[$from]}"
  [ "$isTest" -eq 1 ] && uses+=" ${testsMayUse[$from]:-}"
  uses=" ${uses//[[:space:]]/ } "   # one list, whatever its lines
  while IFS= read -r line; do
    target="${line#*\"}"; target="${target%%\"*}"
    case "$target" in */*) ;; *) continue ;; esac   # same-folder resource headers
    to="$(componentOf "$target")"
    [ "$to" = "?" ] && continue
    ok=0
    case "$target" in
      */testing/*)
        # A test helper: only for tests, and only of a component the file may use.
        if [ "$isTest" -eq 1 ]; then
          helperOf="${target%%/testing/*}"
          if [ "$helperOf" = "$from" ] || [[ "$uses" == *" $helperOf "* ]] ||
             [ "${allowed[$from]}" = "*" ] || [[ "$from" == engine* && "$helperOf" == engine ]] ||
             [[ "$file" == "$helperOf"/* ]] || [ "$(componentOf "$helperOf/")" = "$from" ]; then ok=1; fi
        fi ;;
      *)
        if [ "$to" = "$from" ] || [ "${allowed[$from]}" = "*" ] || [[ "$uses" == *" $to "* ]]; then
          ok=1
        fi ;;
    esac
    if [ "$ok" -eq 0 ]; then
      echo "$file: includes \"$target\" ($from may not use $to)" >&2
      failures=$((failures + 1))
    fi
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' "$file" || true)
done < <(git ls-files -- '*.h' '*.cpp' | grep -v '^fuzz/corpus/')

if [ "$failures" -gt 0 ]; then
  echo "check-layers: $failures include(s) cross a boundary (see docs/architecture.md)" >&2
  exit 1
fi
echo "check-layers: every include follows the arrows"
