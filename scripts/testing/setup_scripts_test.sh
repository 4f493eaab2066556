#!/usr/bin/env bash
# setup_scripts_test.sh ROOT: the set-up commands in a scratch tree of their
# own (run.sh and build.sh copied, deps.sh replaced by one that records what
# it was asked for, a small CMake project in place of the product):
#   - each script asks deps.sh for its own purposes only, and building and
#     running needs none of the browser, fuzzing, benchmark or test packages;
#   - run.sh shows the build's progress, and when the build fails (compiling
#     or configuring) it says so with the compiler's (or CMake's) own error
#     and exits 1.
set -euo pipefail
root="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# ---- deps.sh: the packages of each purpose ----
list() { bash "$root/scripts/deps.sh" --list "$@"; }
has() { grep -qx "$2" <<<"$1"; }
building="$(list build)"
for p in cmake ninja-build g++ pkg-config libsndfile1-dev libplot-dev libcpp-httplib-dev nlohmann-json3-dev lv2-dev \
         libpipewire-0.3-dev; do
  has "$building" "$p" || fail "building the product needs $p, deps.sh build leaves it out"
done
for p in chromium chromium-driver python3-selenium clang libbenchmark-dev libgtest-dev libgmock-dev \
         pipewire pipewire-bin lilv-utils sox wine64 nsis wireplumber lintian; do
  has "$building" "$p" && fail "deps.sh build installs $p, which building and running do not use"
done
testing="$(list test browser bench)"
for p in cmake libgtest-dev libgmock-dev libxml2-dev chromium chromium-driver python3-selenium libbenchmark-dev \
         lilv-utils liblilv-dev sordi lv2-dev pipewire pipewire-bin libpipewire-0.3-modules sox wireplumber \
         dbus-daemon; do
  has "$testing" "$p" || fail "the tests need $p, deps.sh test browser bench leaves it out"
done
has "$(list fuzz)" clang || fail "deps.sh fuzz leaves out clang"
has "$(list package)" lintian || fail "deps.sh package leaves out lintian"
has "$(list windows)" wine64 || fail "deps.sh windows leaves out wine64"
has "$(list build ffmpeg)" ffmpeg || fail "a package named beside a purpose is left out"
if bash "$root/scripts/deps.sh" --list --no-such-option >/dev/null 2>&1; then fail "deps.sh took an unknown option"; fi

# ---- a scratch tree ----
tree="$scratch/tree"
mkdir -p "$tree/scripts"
cp "$root/scripts/run.sh" "$root/scripts/build.sh" "$root/scripts/test.sh" "$tree/scripts/"
cat >"$tree/scripts/deps.sh" <<'DEPS'
#!/usr/bin/env bash
echo "$*" >>"$(dirname "$0")/../deps-asked"
DEPS
chmod +x "$tree/scripts/"*.sh
# A project of a few steps whose "cvx" records how it was run.
write_project() {  # $1: the body of broken.cpp's function (or nothing)
  cat >"$tree/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(scratch CXX)
option(VELCVX_BUILD_TESTS "" ON)
option(VELCVX_BUILD_BENCH "" ON)
option(VELCVX_WERROR "" OFF)
option(VELCVX_SANITIZE "" OFF)
add_library(parts STATIC a.cpp b.cpp c.cpp broken.cpp)
add_executable(cvx main.cpp)
target_link_libraries(cvx PRIVATE parts)
set_target_properties(cvx PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tools")
enable_testing()
CMAKE
  for f in a b c; do echo "int part_$f() { return 1; }" >"$tree/$f.cpp"; done
  printf 'int broken() { %s return 0; }\n' "$1" >"$tree/broken.cpp"
  cat >"$tree/main.cpp" <<'MAIN'
#include <fstream>
int main(int argc, char** argv) {
  std::ofstream out("cvx-ran");
  for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
  return 0;
}
MAIN
}

# ---- run.sh: a build that works ----
write_project ""
if ! (cd "$scratch" && bash "$tree/scripts/run.sh" >"$scratch/out" 2>"$scratch/err"); then
  fail "run.sh failed on a project that builds: $(cat "$scratch/err")"
fi
grep -q 'run.sh: building' "$scratch/err" || fail "run.sh showed no progress: $(cat "$scratch/err")"
grep -q '100%' "$scratch/err" || fail "run.sh's progress did not reach 100%: $(cat "$scratch/err")"
[ "$(sed -n 2p "$scratch/cvx-ran" 2>/dev/null)" = "--demo" ] || fail "run.sh did not run cvx process --demo"
[ "$(cat "$tree/deps-asked")" = "build" ] || fail "run.sh asked deps.sh for '$(cat "$tree/deps-asked")', not 'build'"

# ---- run.sh: a compiler error ----
write_project "return no_such_name_in_this_tree;"
rm -f "$scratch/cvx-ran"
if (cd "$scratch" && bash "$tree/scripts/run.sh" >"$scratch/out" 2>"$scratch/err"); then
  fail "run.sh succeeded although the build failed"
else
  [ "$?" -eq 1 ] || fail "run.sh's exit status on a failed build is not 1"
fi
grep -q 'the build failed' "$scratch/err" || fail "run.sh did not say the build failed: $(cat "$scratch/err")"
grep -q 'no_such_name_in_this_tree' "$scratch/err" || fail "run.sh did not show the compiler's error: $(cat "$scratch/err")"
grep -q 'broken.cpp' "$scratch/err" || fail "run.sh did not name the file that failed: $(cat "$scratch/err")"
grep -q "$tree/build/release.log" "$scratch/err" || fail "run.sh did not name its log"
[ -e "$scratch/cvx-ran" ] && fail "run.sh ran cvx after a failed build"

# ---- run.sh: a configuration error ----
rm -rf "$tree/build"
echo 'message(FATAL_ERROR "a configuration problem of the scratch tree")' >>"$tree/CMakeLists.txt"
if (cd "$scratch" && bash "$tree/scripts/run.sh" >"$scratch/out" 2>"$scratch/err"); then
  fail "run.sh succeeded although the configuration failed"
fi
grep -q 'a configuration problem of the scratch tree' "$scratch/err" ||
  fail "run.sh did not show CMake's error: $(cat "$scratch/err")"

# ---- test.sh: the tests' purposes ----
write_project ""
rm -rf "$tree/build"
: >"$tree/deps-asked"
(cd "$scratch" && bash "$tree/scripts/test.sh" >/dev/null 2>&1) || fail "test.sh failed on the scratch project"
[ "$(cat "$tree/deps-asked")" = "test browser bench" ] ||
  fail "test.sh asked deps.sh for '$(cat "$tree/deps-asked")', not 'test browser bench'"
: >"$tree/deps-asked"
(cd "$scratch" && bash "$tree/scripts/test.sh" --tsan >/dev/null 2>&1) || true
[ "$(cat "$tree/deps-asked")" = "test browser" ] ||
  fail "test.sh --tsan asked deps.sh for '$(cat "$tree/deps-asked")', not 'test browser' (no benchmarks)"

# ---- the other scripts name their purposes ----
grep -q '"$root/scripts/deps.sh" fuzz$' "$root/scripts/fuzz.sh" || fail "fuzz.sh does not ask for fuzz"
grep -q '"$root/scripts/deps.sh" windows$' "$root/scripts/windows-test.sh" || fail "windows-test.sh does not ask for windows"

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "setup scripts: all checks passed"
