#!/usr/bin/env bash
# Installs the Debian packages the build needs, once. Safe to run repeatedly:
# it asks apt only for what is missing.
set -euo pipefail

packages=(cmake ninja-build g++ clang pkg-config libgtest-dev libgmock-dev libbenchmark-dev libsndfile1-dev libplot-dev libxml2-dev
  libcpp-httplib-dev nlohmann-json3-dev python3 chromium chromium-driver python3-selenium
  sox
  lv2-dev lilv-utils liblilv-dev sordi pipewire pipewire-bin libpipewire-0.3-modules libspa-0.2-modules)
if [ "$#" -gt 0 ]; then packages+=("$@"); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then exit 0; fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
