#!/usr/bin/env bash
# deps.sh [PURPOSE...] [PACKAGE...]: installs the Debian packages a purpose
# needs, once. Safe to run repeatedly: it asks apt only for what is missing.
#
#   build    building and running the product: the module, cvx (FFTW and
#            libpipewire for its measurements), cvx-ui (with libebur128 for
#            the page's loudness match) and the LV2 plugin (run.sh,
#            lv2-install.sh); always included
#   test     what test.sh's tests need besides (GoogleTest, the plugin's
#            hosts, PipeWire with WirePlumber and a D-Bus session for it,
#            sox, libxml2 for the picture tests, dpkg-dev for the package's)
#   package  the Debian package and its check (package-deb.sh: dpkg-dev's
#            dpkg-shlibdeps, lintian)
#   browser  the page's test in a real browser (Chromium, its driver, selenium;
#            npm, which installs axe-core into the build tree, unless an npm
#            is on PATH already)
#   bench    the benchmarks (Google Benchmark), built by test.sh's build
#   fuzz     the fuzz targets (clang's libFuzzer; fuzz.sh)
#   windows  the cross build and its tests under Wine (windows-test.sh)
#   all      every purpose above
# Any other word is a package name, installed along with the build's.
#   --list   print the packages the purposes need, one a line, and install
#            nothing
set -euo pipefail

build=(cmake ninja-build g++ pkg-config libsndfile1-dev libplot-dev libcpp-httplib-dev nlohmann-json3-dev
  lv2-dev libfftw3-dev libpipewire-0.3-dev libebur128-dev)
test=(libgtest-dev libgmock-dev libxml2-dev python3 sox lilv-utils liblilv-dev sordi
  pipewire pipewire-bin libpipewire-0.3-modules libspa-0.2-modules wireplumber dbus-daemon dpkg-dev)
package=(dpkg-dev file lintian)
browser=(python3 chromium chromium-driver python3-selenium)
bench=(libbenchmark-dev)
fuzz=(clang)
# The posix-threads cross compiler (not the metapackage, which also brings
# the win32-threads one), Wine, the mingw tools (widl), NSIS (the
# installer); GoogleTest's sources (built for the target) and python3 (the
# page's test against cvx.exe).
windows=(libgtest-dev python3 g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 wine libwine nsis)

list=0
packages=("${build[@]}")
for word in "$@"; do
  case "$word" in
    --list) list=1 ;;
    build) ;;
    test) packages+=("${test[@]}") ;;
    browser) packages+=("${browser[@]}"); command -v npm >/dev/null || packages+=(npm) ;;
    bench) packages+=("${bench[@]}") ;;
    package) packages+=("${package[@]}") ;;
    fuzz) packages+=("${fuzz[@]}") ;;
    windows) packages+=("${windows[@]}") ;;
    all) packages+=("${test[@]}" "${browser[@]}" "${bench[@]}" "${package[@]}" "${fuzz[@]}" "${windows[@]}") ;;
    -*) echo "deps.sh: unknown option $word" >&2; exit 2 ;;
    *) packages+=("$word") ;;
  esac
done
# Each package once, in the order first named.
declare -A seen=()
unique=()
for p in "${packages[@]}"; do
  if [ -z "${seen[$p]:-}" ]; then seen[$p]=1; unique+=("$p"); fi
done

if [ "$list" -eq 1 ]; then
  printf '%s\n' "${unique[@]}"
  exit 0
fi

missing=()
for p in "${unique[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then exit 0; fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
