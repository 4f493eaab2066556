#!/usr/bin/env bash
# validate_bundle.sh LV2_VALIDATE BUNDLE: the bundle's Turtle files against
# the installed LV2 specifications. Fails on any error or warning (the
# validator's exit status alone misses some).
set -euo pipefail
validate="$1"; bundle="$2"
out="$("$validate" "$bundle"/manifest.ttl "$bundle"/clarivox.ttl 2>&1)" || { echo "$out"; exit 1; }
if grep -Eq '^(error|warning)' <<<"$out"; then echo "$out" | grep -v '^Skipping'; exit 1; fi
grep -E 'Found 0 errors' <<<"$out"
