#!/usr/bin/env bash
# run_benchmarks.sh [SECONDS]: builds Release, runs engine_bench (the engine
# per stage combination and its in-process peers: conversion only, the bare
# fixed-point kernel, the float peer) and apo_bench (APOProcess through the
# loaded module: default settings, pass-through, periods of 1 to 1024
# frames, 1 and 16 objects, the memory of one object), then times whole processes on one
# generated file of SECONDS seconds (default 600) of the same signal at
# 48 kHz: a plain file copy, sox's two equalizers and `cvx process`. Prints
# one table: frames per second, real-time factor at 48 kHz, and each figure's
# ratio to the bare kernel, to the float peer and to sox; then the cost per
# frame by period size, per object, and the memory of one object.
#
# Everything runs pinned to one core (the last one, or BENCH_CPU) when
# taskset is there; whole processes are timed as the best of three runs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-600}"
build="$root/build/bench"
data="$build/bench-data"

"$root/scripts/deps.sh" sox
BUILD_TYPE=Release "$root/scripts/build.sh" "$build" -DVELCVX_BUILD_TESTS=OFF -DVELCVX_BUILD_BENCH=ON >/dev/null
mkdir -p "$data"

pin=()
if command -v taskset >/dev/null 2>&1; then
  pin=(taskset -c "${BENCH_CPU:-$(($(nproc) - 1))}")
fi

echo "running engine_bench ..." >&2
csv="$data/engine_bench.csv"
"${pin[@]}" "$build/bench/engine_bench" --benchmark_repetitions=5 --benchmark_min_time=0.2 \
  --benchmark_report_aggregates_only=true --benchmark_format=csv >"$csv" 2>/dev/null
echo "running apo_bench ..." >&2
apo_csv="$data/apo_bench.csv"
"${pin[@]}" "$build/bench/apo_bench" --benchmark_filter='^BM_ApoProcess' --benchmark_repetitions=5 \
  --benchmark_min_time=0.2 --benchmark_report_aggregates_only=true --benchmark_format=csv >"$apo_csv" 2>/dev/null
# The memory run in a process of its own (its counters differ, and no other
# stream has left freed memory behind for its objects to reuse).
memory_csv="$data/apo_memory.csv"
"${pin[@]}" "$build/bench/apo_bench" --benchmark_filter='^BM_ObjectMemory' --benchmark_format=csv \
  >"$memory_csv" 2>/dev/null

echo "running lv2_bench ..." >&2
lv2_csv="$data/lv2_bench.csv"
"${pin[@]}" "$build/bench/lv2_bench" --benchmark_repetitions=5 --benchmark_min_time=0.2 \
  --benchmark_report_aggregates_only=true --benchmark_format=csv >"$lv2_csv" 2>/dev/null

signal="$data/signal.wav"
echo "writing $seconds s of the signal to $signal ..." >&2
"$build/bench/bench_signal_file" "$signal" "$seconds"
frames=$((seconds * 48000))

# best_of_three OUTPUT COMMAND...: the shortest wall time of three runs, in
# seconds. Before each run OUTPUT is removed and dirty pages are flushed
# (both untimed), so that no run pays for freeing or writing back the
# previous run's output.
best_of_three() {
  local output="$1"; shift
  local best="" start end t
  for _ in 1 2 3; do
    rm -f "$output"
    sync
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", (b - a) / 1e9 }')
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best="$t"; fi
  done
  echo "$best"
}

echo "timing whole processes on $signal ..." >&2
sox_effects=(equalizer 544 1q +12 equalizer 2525 1q +19)
copy_s=$(best_of_three "$data/copy.wav" "${pin[@]}" cp "$signal" "$data/copy.wav")
sox_s=$(best_of_three "$data/sox.wav" "${pin[@]}" sox -V1 "$signal" "$data/sox.wav" "${sox_effects[@]}")
cvx_s=$(best_of_three "$data/cvx.wav" "${pin[@]}" "$build/tools/cvx" process "$signal" "$data/cvx.wav")
# The same two unpinned, as a user runs them: cvx decodes and encodes on
# threads of its own; sox is given its own multi-threaded mode too, and the
# faster of its two modes counts.
sox_free_s=$(best_of_three "$data/sox.wav" sox -V1 "$signal" "$data/sox.wav" "${sox_effects[@]}")
sox_mt_s=$(best_of_three "$data/sox.wav" sox -V1 --multi-threaded "$signal" "$data/sox.wav" "${sox_effects[@]}")
if awk -v a="$sox_mt_s" -v b="$sox_free_s" 'BEGIN { exit !(a < b) }'; then sox_free_s="$sox_mt_s"; fi
cvx_free_s=$(best_of_three "$data/cvx.wav" "$build/tools/cvx" process "$signal" "$data/cvx.wav")
rm -f "$data/copy.wav" "$data/sox.wav" "$data/cvx.wav"

awk -F, -v frames="$frames" -v seconds="$seconds" -v copy_s="$copy_s" -v sox_s="$sox_s" \
    -v cvx_s="$cvx_s" -v sox_free_s="$sox_free_s" -v cvx_free_s="$cvx_free_s" '
function label(name) {
  if (name ~ /ConversionOnly/) return "conversion only"
  if (name ~ /stages_disabled/) return "engine, both stages off"
  if (name ~ /EngineProcess\/leveler/) return "engine, leveler only"
  if (name ~ /EngineProcess\/filter_bank/) return "engine, filter bank only (default chain)"
  if (name ~ /both_stages/) return "engine, leveler + filter bank"
  if (name ~ /FilterBankBlock\/avx2/) return "FilterBankStage::processBlock, AVX2 kernels"
  if (name ~ /FilterBankBlock\/sse41/) return "FilterBankStage::processBlock, SSE4.1 kernels"
  if (name ~ /FilterBankBlock\/portable/) return "FilterBankStage::processBlock, portable kernels"
  if (name ~ /BareKernelSse41/) return "bare kernel, SSE4.1 (both channels per register)"
  if (name ~ /BareKernel/) return "bare kernel (Q28, 2 biquads/ch, scalar)"
  if (name ~ /FloatPeer/) return "float peer (2 biquads/ch)"
  if (name ~ /ApoProcess\/default/) return "module APOProcess, default settings"
  if (name ~ /ApoProcess\/pass_through/) return "module APOProcess, pass-through (switched off)"
  if (name ~ /ApoProcessFrames/) return "module APOProcess, default, by period size"
  if (name ~ /ApoProcessObjects/) {
    match(name, /objects:[0-9]+/)
    return "module APOProcess, " substr(name, RSTART + 8, RLENGTH - 8) " objects in turn (all frames)"
  }
  return name
}
function sizeOf(name) {
  if (match(name, /frames:[0-9]+/)) return substr(name, RSTART + 7, RLENGTH - 7)
  if (name ~ /objects:/) return "480"
  return "1024"
}
FNR == 1 { delete col; for (i = 1; i <= NF; ++i) { h = $i; gsub(/"/, "", h); col[h] = i }; next }
{
  name = $1; gsub(/"/, "", name)
  if (name ~ /ObjectMemory/ && name !~ /_(mean|median|stddev|cv)$/) {
    split("rss_per_object_bytes heap_per_object_bytes sizeof_processing_engine sizeof_stream_processor sizeof_apo_object", keys, " ")
    for (k in keys) mem[keys[k]] = $col[keys[k]]
    next
  }
  if (name !~ /_median$/) next
  sub(/_median$/, "", name)
  n++; names[n] = name; fps[name] = $col["frames_per_second"]
  if (name ~ /BareKernelSse41/) bareVec[sizeOf(name)] = fps[name]
  else if (name ~ /BareKernel/) bare[sizeOf(name)] = fps[name]
  if (name ~ /FloatPeer/) flt[sizeOf(name)] = fps[name]
  if (name ~ /ApoProcessFrames/) byPeriod[sizeOf(name)] = fps[name]
  if (name ~ /ApoProcessObjects\/objects:1$/) oneObject = fps[name]
  if (name ~ /ApoProcessObjects\/objects:16$/) sixteenObjects = fps[name]
}
function ratio(f, ref) { return ref > 0 ? sprintf("%7.2f", f / ref) : "      -" }
function row(text, size, f, soxRef,    k) {
  k = size == "-" ? "1024" : size
  printf "| %-50s | %6s | %12.0f | %9.0fx | %s | %s | %s | %s |\n", text, size, f, f / 48000,
         ratio(f, bare[k]), ratio(f, bareVec[k]), ratio(f, flt[k]), ratio(f, soxRef)
}
END {
  copyFps = frames / copy_s; soxFps = frames / sox_s; cvxFps = frames / cvx_s
  soxNet = sox_s > copy_s ? frames / (sox_s - copy_s) : 0
  cvxNet = cvx_s > copy_s ? frames / (cvx_s - copy_s) : 0
  printf "\nIn process (engine_bench, median of 5, one core); x sox is against sox net of the file copy.\n"
  printf "x bare: against the scalar bare kernel; x bare4: against the SSE4.1 bare kernel (same buffer size).\n"
  printf "Whole processes (%d s of 48 kHz stereo float WAV, best of 3); x sox is against sox as a whole process.\n\n", seconds
  printf "| %-50s | %6s | %12s | %10s | %7s | %7s | %7s | %7s |\n", "what", "frames", "frames/s", "x realtime", "x bare", "x bare4", "x float", "x sox"
  printf "|%s|%s|%s|%s|%s|%s|%s|%s|\n", "----------------------------------------------------", "--------", "--------------", "------------", "---------", "---------", "---------", "---------"
  for (i = 1; i <= n; ++i) row(label(names[i]), sizeOf(names[i]), fps[names[i]], soxNet)
  row("file copy (cp), whole process", "-", copyFps, soxFps)
  row("sox equalizer x2, whole process", "-", soxFps, soxFps)
  row("sox equalizer x2, net of the file copy", "-", soxNet, soxFps)
  row("cvx process, whole process", "-", cvxFps, soxFps)
  row("cvx process, net of the file copy", "-", cvxNet, soxNet)
  soxFreeFps = frames / sox_free_s; cvxFreeFps = frames / cvx_free_s
  row("sox equalizer x2, whole process, any cores", "-", soxFreeFps, soxFreeFps)
  row("cvx process, whole process, any cores", "-", cvxFreeFps, soxFreeFps)
  printf "\nTargets:\n"
  for (i = 1; i <= n; ++i) {
    if (names[i] !~ /EngineProcess\/(filter_bank|both_stages)/) continue
    f = fps[names[i]]; s = sizeOf(names[i])
    printf "  %-46s %6.0fx real time (>= 1000: %s); bare kernel / engine %4.2f (<= 2: %s), SSE4.1 bare kernel / engine %4.2f\n",
           label(names[i]) " @" s, f / 48000, (f / 48000 >= 1000) ? "met" : "NOT met",
           bare[s] / f, (bare[s] / f <= 2) ? "met" : "NOT met", bareVec[s] / f
  }
  printf "  cvx process / sox, whole processes on one core: %.2f (>= 2: %s)\n", cvxFps / soxFps, (cvxFps / soxFps >= 2) ? "met" : "NOT met"
  printf "  cvx process / sox, whole processes on any cores: %.2f (>= 2: %s)\n", cvxFreeFps / soxFreeFps, (cvxFreeFps / soxFreeFps >= 2) ? "met" : "NOT met"
  printf "\nScale (apo_bench, module APOProcess with the default settings):\n\n"
  printf "| %-28s | %10s | %14s |\n", "period (frames)", "ns / frame", "x 1024 frames"
  printf "|%s|%s|%s|\n", "------------------------------", "------------", "----------------"
  for (p = 1; p <= 1024; p *= 2) {
    if (!(p in byPeriod)) continue
    printf "| %-28d | %10.2f | %14.2f |\n", p, 1e9 / byPeriod[p], byPeriod[1024] / byPeriod[p]
  }
  if (oneObject > 0 && sixteenObjects > 0) {
    printf "\n  per-object cost, 16 objects / 1 object: %.2f (ns per frame %.2f and %.2f)\n",
           oneObject / sixteenObjects, 1e9 / sixteenObjects, 1e9 / oneObject
  }
  if ("heap_per_object_bytes" in mem) {
    printf "\nMemory of one object (16 objects streaming, growth per object):\n"
    printf "  heap %.0f bytes, resident %.0f bytes (target: at most 1048576 of mutable state: %s)\n",
           mem["heap_per_object_bytes"], mem["rss_per_object_bytes"],
           (mem["heap_per_object_bytes"] <= 1048576 && mem["rss_per_object_bytes"] <= 1048576) ? "met" : "NOT met"
    printf "  of which sizeof ProcessingEngine %d, StreamProcessor %d, VelCvxAPO %d bytes\n",
           mem["sizeof_processing_engine"], mem["sizeof_stream_processor"], mem["sizeof_apo_object"]
  }
}' "$csv" "$apo_csv" "$memory_csv"

# The LV2 plugin's run() per period (lv2_bench, median of five), beside the
# module's APOProcess at the same period (apo_bench; 512 for 480, which
# apo_bench times only with the default settings as BM_ApoProcess/default).
awk -F, '
  FNR == 1 { file++ }
  $1 ~ /_median"?$/ {
    name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
    if (file == 1) lv2[name] = $4; else apo[name] = $4
  }
  END {
    printf "\nLV2 run() per period (lv2_bench; APOProcess of apo_bench beside it, both stages on):\n\n"
    printf "| %-34s | %8s | %12s | %10s | %14s |\n", "case", "frames", "us / period", "ns / frame", "APOProcess us"
    printf "|%s|%s|%s|%s|%s|\n", "------------------------------------", "----------", "--------------", "------------", "----------------"
    split("level_control default switched_off", cases, " ")
    for (c = 1; c <= 3; ++c) {
      for (f = 128; f <= 1024; f *= 2) {
        n = (f == 512) ? 480 : f
        key = "BM_Lv2Run/" cases[c] "/frames:" n
        if (!(key in lv2)) continue
        a = "-"
        if (cases[c] == "level_control") {
          ak = (n == 480) ? "BM_ApoProcess/default/frames:480" : "BM_ApoProcessFrames/frames:" n
          if (ak in apo) a = sprintf("%.2f", apo[ak] / 1000)
        }
        printf "| %-34s | %8d | %12.2f | %10.2f | %14s |\n", cases[c], n, lv2[key] / 1000, lv2[key] / n, a
      }
    }
  }' "$lv2_csv" "$apo_csv"
