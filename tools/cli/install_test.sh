#!/usr/bin/env bash
# install_test.sh BUILD_DIR: `cmake --install` into a fresh prefix puts cvx
# and the module there, and the installed cvx finds the installed module
# (not the build's: the build tree is hidden from it by running the copy
# from a prefix the build does not know).
# Then: the install says whether PREFIX/bin is on the PATH (and what to do
# when it is not), and PREFIX/share/velcvx/uninstall.sh removes what it
# installed, however often it was installed, and nothing else.
set -euo pipefail
build="$1"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
# Not the real home: the runs below keep their cache there.
export HOME="$prefix/home"
mkdir -p "$HOME" "$prefix/bin"
echo "another program's" > "$prefix/bin/other-tool"
said="$(PATH=/usr/bin:/bin cmake --install "$build" --prefix "$prefix")"
grep -qF "cvx is in $prefix/bin, which is not on your PATH" <<<"$said" ||
  { echo "the install did not say that $prefix/bin is not on the PATH:" >&2; echo "$said" >&2; exit 1; }
grep -qF "export PATH=\"$prefix/bin:\$PATH\"" <<<"$said" ||
  { echo "the install did not say how to put $prefix/bin on the PATH:" >&2; echo "$said" >&2; exit 1; }
grep -qF "To uninstall: sh $prefix/share/velcvx/uninstall.sh" <<<"$said" ||
  { echo "the install did not say how to uninstall:" >&2; echo "$said" >&2; exit 1; }
said="$(PATH="$prefix/bin:/usr/bin:/bin" cmake --install "$build" --prefix "$prefix")"
grep -qF "cvx is in $prefix/bin, which is on your PATH" <<<"$said" ||
  { echo "the install did not see $prefix/bin on the PATH:" >&2; echo "$said" >&2; exit 1; }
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

# Uninstalling removes every file the installs put there, and leaves what
# is not theirs: another program in bin/, the output written above.
installed="$(cd "$build" && cat install_manifest.txt)"
test -n "$installed"
sh "$prefix/share/velcvx/uninstall.sh" >/dev/null
while IFS= read -r file; do
  if [ -e "$file" ]; then echo "uninstall left $file" >&2; exit 1; fi
done <<<"$installed"
test ! -e "$prefix/share/velcvx" || { echo "uninstall left share/velcvx" >&2; exit 1; }
test ! -e "$prefix/lib/velcvx" || { echo "uninstall left lib/velcvx" >&2; exit 1; }
test "$(cat "$prefix/bin/other-tool")" = "another program's" || { echo "uninstall removed another program" >&2; exit 1; }
test -s "$prefix/out.wav" || { echo "uninstall removed a file of the user's" >&2; exit 1; }
