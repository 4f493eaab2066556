#!/usr/bin/env bash
# test-home.sh COMMAND...: runs one test with a home folder of its own (HOME
# and the XDG base folders inside it), made fresh under $VELCVX_TEST_HOMES
# (the run's folder, set by the build tree's test_homes.cmake when CTest
# reads the tests) or $TMPDIR, and removed after it. Nothing a test keeps
# for the user, such as the default store in ~/.cache/velcvx, lands in the
# real home or in another test's.
set -uo pipefail
parent="${VELCVX_TEST_HOMES:-${TMPDIR:-/tmp}}"
mkdir -p "$parent" || exit 1
home="$(mktemp -d "$parent/home.XXXXXX")" || exit 1
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
  XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state"
"$@"
status=$?
rm -rf "$home"
exit "$status"
