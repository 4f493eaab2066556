#!/usr/bin/env bash
# install_test.sh BUILD_DIR: `cmake --install` into a fresh prefix puts cvx
# and the module there, and the installed cvx finds the installed module
# (not the build's: the build tree is hidden from it by running the copy
# from a prefix the build does not know).
set -euo pipefail
build="$1"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/cvx" || { echo "no bin/cvx under the prefix" >&2; exit 1; }
module="$(find "$prefix" -name 'velcvxapo64*' -type f)"
test -n "$module" || { echo "no module under the prefix" >&2; exit 1; }
# The installed cvx with its build tree out of reach: the module found must
# be the installed one.
mv "$module" "$module.moved"
if "$prefix/bin/cvx" process --demo "$prefix/without.wav" >/dev/null 2>"$prefix/without.err"; then
  echo "cvx ran without the installed module: it found another one" >&2
  exit 1
fi
# What it says names the places it looked, the installed one among them, and
# the mend.
for said in "$module  (where \`cmake --install\` puts it)" "$prefix/bin/$(basename "$module")  (beside cvx)" \
            "cmake --install build/release"; do
  grep -qF -- "$said" "$prefix/without.err" || {
    echo "cvx without its module did not say: $said" >&2
    cat "$prefix/without.err" >&2
    exit 1
  }
done
mv "$module.moved" "$module"
"$prefix/bin/cvx" process --demo "$prefix/out.wav" >/dev/null
test -s "$prefix/out.wav"
"$prefix/bin/cvx" --version
# `cvx ui` starts the installed cvx-ui beside it.
"$prefix/bin/cvx" ui --help | grep -q '^usage: cvx ui' || { echo "the installed cvx ui did not start cvx-ui" >&2; exit 1; }
