#!/usr/bin/env bash
# run_benchmarks.sh [SECONDS] [ROUNDS]: builds Release, runs engine_bench
# (the engine per stage combination and its in-process peers: conversion
# only, the bare fixed-point kernel scalar and SSE4.1, the float peer) and
# apo_bench (APOProcess through the loaded module: default settings,
# pass-through, periods of 1 to 1024 frames, 1 and 16 objects, the memory of
# one object), then times whole processes against each other on generated
# files of SECONDS seconds (default 300) of the same signal at 48 kHz: a
# plain file copy, sox's and ffmpeg's two equalizers and `cvx process` on the
# float WAV, and `cvx process --bits 16` on it; the full jobs: sox with a
# compander before its equalizers, ffmpeg with acompressor before its, and
# `cvx process` with its automatic level control on; ffmpeg and `cvx process`
# on a 16-bit WAV and a 24-bit FLAC of it; sox and `cvx process` on a 1 s
# file (start-up). Then, not pinned, 1 to 12 `cvx process` runs at once on
# separate copies of the float WAV (PARALLEL_ROUNDS rounds, default 3): to
# files, to standard output (/dev/null), to 16-bit files, as one batch
# (`cvx process -j N`), and beside them the disk itself: N disk_writer runs
# writing the same number of bytes as cvx writes them (its direct writer,
# no audio), the ceiling for output to files.
#
# Whole processes run in ROUNDS (default 10) interleaved rounds, each round
# every command once (bench_pairs), all pinned to one core (the last one, or
# BENCH_CPU); every ratio is taken round by round and printed as
# min/median/max. The benchmark programs' repetitions are interleaved the
# same way (--benchmark_enable_random_interleaving), and the engine-to-kernel
# ratio is taken repetition by repetition.
#
# Prints the tables and writes them into bench/README.md, beside the
# benchmarks they measure, between the markers "<!-- bench:begin -->" and
# "<!-- bench:end -->" (BENCH_README=0: not).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-300}"
rounds="${2:-10}"
build="$root/build/bench"
data="$build/bench-data"
started=$(date +%s)

# The peers are needed here only, not by the build or the tests.
"$root/scripts/deps.sh" bench sox ffmpeg
BUILD_TYPE=Release "$root/scripts/build.sh" "$build" -DVELCVX_BUILD_TESTS=OFF -DVELCVX_BUILD_BENCH=ON >/dev/null
mkdir -p "$data"

cpu="${BENCH_CPU:-$(($(nproc) - 1))}"
pin=()
if command -v taskset >/dev/null 2>&1; then pin=(taskset -c "$cpu"); else cpu=-1; fi

echo "running engine_bench ..." >&2
csv="$data/engine_bench.csv"
"${pin[@]}" "$build/bench/engine_bench" --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.05 --benchmark_format=csv >"$csv" 2>/dev/null
echo "running apo_bench ..." >&2
apo_csv="$data/apo_bench.csv"
"${pin[@]}" "$build/bench/apo_bench" --benchmark_filter='^BM_ApoProcess' --benchmark_repetitions=5 \
  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.05 \
  --benchmark_report_aggregates_only=true --benchmark_format=csv >"$apo_csv" 2>/dev/null
# The memory run in a process of its own (its counters differ, and no other
# stream has left freed memory behind for its objects to reuse).
memory_csv="$data/apo_memory.csv"
"${pin[@]}" "$build/bench/apo_bench" --benchmark_filter='^BM_ObjectMemory' --benchmark_format=csv \
  >"$memory_csv" 2>/dev/null

echo "running lv2_bench ..." >&2
lv2_csv="$data/lv2_bench.csv"
"${pin[@]}" "$build/bench/lv2_bench" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.05 --benchmark_report_aggregates_only=true --benchmark_format=csv >"$lv2_csv" 2>/dev/null

signal="$data/signal.wav"
echo "writing $seconds s of the signal to $signal and its 16-bit and FLAC forms ..." >&2
"$build/bench/bench_signal_file" "$signal" "$seconds"
"$build/bench/bench_signal_file" "$data/short.wav" 1
sox -V1 "$signal" -b 16 -D "$data/signal16.wav"
sox -V1 "$signal" -b 24 -D "$data/signal24.flac"
frames=$((seconds * 48000))

cvx="$build/tools/cvx"
# The built-in defaults, whatever the user's own store holds (a store that
# does not exist holds no settings), so that runs compare.
unset VELCVX_REGISTRY_ROOT
export XDG_DATA_HOME="$data/no-user-store"
# One cvx run first builds its default store in the cache; the rounds reuse it.
"$cvx" process "$data/short.wav" "$data/cvx.wav" >/dev/null
eq_sox=(equalizer 544 1q +12 equalizer 2525 1q +19)
eq_ffmpeg="equalizer=f=544:t=q:w=1:g=12,equalizer=f=2525:t=q:w=1:g=19"
ffmpeg_to() { echo ffmpeg -nostdin -v error -y -threads 1 -filter_threads 1 -i "$1" -af "$eq_ffmpeg" -c:a pcm_f32le "$2"; }

# The full jobs: a compander (sox) or compressor (ffmpeg) before the two
# equalizers, against cvx with its automatic level control on (a store of
# its own: the product's defaults with auto-volume switched on).
comp_sox=(compand 0.01,0.25 6:-70,-60,-20 -5 -90 0.1)
comp_ffmpeg="acompressor=threshold=0.1:ratio=4:attack=10:release=250"
ffmpeg_full() {
  echo ffmpeg -nostdin -v error -y -threads 1 -filter_threads 1 -i "$1" -af "$comp_ffmpeg,$eq_ffmpeg" -c:a pcm_f32le "$2"
}
leveler_store="$data/leveler-store"
rm -rf "$leveler_store" && mkdir -p "$leveler_store"
"$cvx" settings --store "$leveler_store" reset >/dev/null
"$cvx" settings --store "$leveler_store" set auto-volume on >/dev/null
"$cvx" process --settings "$leveler_store" --register "$data/short.wav" "$data/cvx.wav" >/dev/null

pairs="$data/pairs.csv"
echo "timing whole processes, $rounds interleaved rounds ..." >&2
{
  "$build/bench/bench_pairs" "$rounds" "$cpu" \
    --run cp "$data/copy.wav" cp "$signal" "$data/copy.wav" \
    --run cvx "$data/cvx.wav" "$cvx" process "$signal" "$data/cvx.wav" \
    --run cvxout16 "$data/cvx16.wav" "$cvx" process --bits 16 "$signal" "$data/cvx16.wav" \
    --run sox "$data/sox.wav" sox -V1 "$signal" "$data/sox.wav" "${eq_sox[@]}" \
    --run ffmpeg "$data/ffmpeg.wav" $(ffmpeg_to "$signal" "$data/ffmpeg.wav")
  "$build/bench/bench_pairs" "$rounds" "$cpu" \
    --run cvxfull "$data/cvx.wav" "$cvx" process --settings "$leveler_store" "$signal" "$data/cvx.wav" \
    --run soxfull "$data/sox.wav" sox -V1 "$signal" "$data/sox.wav" "${comp_sox[@]}" "${eq_sox[@]}" \
    --run ffmpegfull "$data/ffmpeg.wav" $(ffmpeg_full "$signal" "$data/ffmpeg.wav")
  "$build/bench/bench_pairs" "$rounds" "$cpu" \
    --run cvx16 "$data/cvx.wav" "$cvx" process "$data/signal16.wav" "$data/cvx.wav" \
    --run ffmpeg16 "$data/ffmpeg.wav" $(ffmpeg_to "$data/signal16.wav" "$data/ffmpeg.wav") \
    --run cvxflac "$data/cvx.wav" "$cvx" process "$data/signal24.flac" "$data/cvx.wav" \
    --run ffmpegflac "$data/ffmpeg.wav" $(ffmpeg_to "$data/signal24.flac" "$data/ffmpeg.wav")
  "$build/bench/bench_pairs" $((rounds * 3)) "$cpu" \
    --run cvx1s "$data/cvx.wav" "$cvx" process "$data/short.wav" "$data/cvx.wav" \
    --run sox1s "$data/sox.wav" sox -V1 "$data/short.wav" "$data/sox.wav" "${eq_sox[@]}"
} >"$pairs"
rm -f "$data/cvx16.wav"

# Runs at once, not pinned: N commands started together, the wall time from
# the first start to the last end. Each output is removed (untimed) before
# the next measurement; the inputs are separate copies, in the page cache.
parallel_rounds="${PARALLEL_ROUNDS:-3}"
parallel="$data/parallel.csv"
echo "timing 1 to 12 runs at once, $parallel_rounds rounds ..." >&2
for i in $(seq 1 12); do cp "$signal" "$data/par-in$i.wav"; done
mkdir -p "$data/par-out"
signal_bytes=$(stat -c %s "$signal")
at_once() {  # MODE N: the seconds of N runs of MODE at once
  local mode=$1 n=$2 i t0 t1
  rm -rf "$data/par-out" && mkdir -p "$data/par-out" && sync
  t0=$(date +%s%N)
  case "$mode" in
    files) for i in $(seq 1 "$n"); do "$cvx" process "$data/par-in$i.wav" "$data/par-out/$i.wav" >/dev/null & done ;;
    stdout) for i in $(seq 1 "$n"); do "$cvx" process "$data/par-in$i.wav" - >/dev/null 2>&1 & done ;;
    files16) for i in $(seq 1 "$n"); do "$cvx" process --bits 16 "$data/par-in$i.wav" "$data/par-out/$i.wav" >/dev/null & done ;;
    batch) "$cvx" process -j "$n" $(for i in $(seq 1 "$n"); do echo "$data/par-in$i.wav"; done) "$data/par-out/" >/dev/null & ;;
    disk) for i in $(seq 1 "$n"); do "$build/bench/disk_writer" "$data/par-out/$i.bin" "$signal_bytes" & done ;;
  esac
  wait
  t1=$(date +%s%N)
  echo "$mode,$n,$(( (t1 - t0) / 1000 ))"
}
{
  for r in $(seq 1 "$parallel_rounds"); do
    for n in 1 4 8 12; do
      for mode in files stdout files16 batch disk; do at_once "$mode" "$n"; done
    done
  done
} >"$parallel"
rm -rf "$data/par-out" "$data"/par-in*.wav

report="$data/report.md"
awk -F, -v frames="$frames" -v seconds="$seconds" -v rounds="$rounds" '
function label(name) {
  if (name ~ /ConversionOnly/) return "conversion only"
  if (name ~ /stages_disabled/) return "engine, both stages off"
  if (name ~ /EngineProcess\/leveler/) return "engine, leveler only"
  if (name ~ /EngineProcess\/filter_bank/) return "engine, filter bank only (default chain)"
  if (name ~ /both_stages/) return "engine, leveler + filter bank"
  if (name ~ /FilterBankBlock\/avx512/) return "FilterBankStage::processBlock, AVX-512 kernels"
  if (name ~ /FilterBankBlock\/avx2/) return "FilterBankStage::processBlock, AVX2 kernels"
  if (name ~ /FilterBankBlock\/sse41/) return "FilterBankStage::processBlock, SSE4.1 kernels"
  if (name ~ /FilterBankBlock\/portable/) return "FilterBankStage::processBlock, portable kernels"
  if (name ~ /BareKernelSse41/) return "bare kernel, SSE4.1 (both channels per register)"
  if (name ~ /BareKernel/) return "bare kernel (Q28, 2 biquads/ch, scalar)"
  if (name ~ /FloatPeerNative/) return "float peer, -O3 -march=native (2 biquads/ch)"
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
# Sorts a[1..n] in place (insertion sort: n is small).
function sortValues(a, n,    i, j, v) {
  for (i = 2; i <= n; ++i) { v = a[i]; for (j = i - 1; j >= 1 && a[j] > v; --j) a[j + 1] = a[j]; a[j + 1] = v }
}
function median(a, n) { return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
# "min / median / max" of the ratios r[1..n], and the verdict on the median.
function spread(r, n, target, atLeast,    m) {
  sortValues(r, n); m = median(r, n)
  lastMedian = m
  return sprintf("%5.2f | %5.2f | %5.2f | %s %s: %s", r[1], m, r[n], atLeast ? ">=" : "<=", target,
                 (atLeast ? m >= target : m <= target) ? "met" : "NOT met")
}
FILENAME ~ /pairs/ { t[$2, $1] = $3; if ($1 > nr[$2]) nr[$2] = $1; next }
FNR == 1 { delete col; for (i = 1; i <= NF; ++i) { h = $i; gsub(/"/, "", h); col[h] = i }; next }
{
  name = $1; gsub(/"/, "", name)
  if (name ~ /ObjectMemory/ && name !~ /_(mean|median|stddev|cv)$/) {
    split("rss_per_object_bytes heap_per_object_bytes sizeof_processing_engine sizeof_stream_processor sizeof_apo_object", keys, " ")
    for (k in keys) mem[keys[k]] = $col[keys[k]]
    next
  }
  if (name !~ /_(mean|median|stddev|cv)$/) {
    # One repetition (engine_bench): kept by name and repetition number.
    rep[name] = rep[name] + 1; repFps[name, rep[name]] = $col["frames_per_second"]
    next
  }
  if (name !~ /_median$/) next
  sub(/_median$/, "", name)
  n++; names[n] = name; fps[name] = $col["frames_per_second"]
  if (name ~ /BareKernelSse41/) bareVec[sizeOf(name)] = fps[name]
  else if (name ~ /BareKernel/) bare[sizeOf(name)] = fps[name]
  if (name ~ /FloatPeer\//) flt[sizeOf(name)] = fps[name]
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
# The median seconds of command c over its rounds.
function medianSeconds(c,    i, a) { for (i = 1; i <= nr[c]; ++i) a[i] = t[c, i]; sortValues(a, nr[c]); return median(a, nr[c]) }
# Ratios round by round: t[slow] / t[fast] (how many times faster `fast` is).
function speedup(fast, slow, target, atLeast, what,    i, r) {
  for (i = 1; i <= nr[fast]; ++i) r[i] = t[slow, i] / t[fast, i]
  printf "| %-58s | %5d | %s |\n", what, nr[fast], spread(r, nr[fast], target, atLeast)
}
END {
  soxS = medianSeconds("sox"); copyS = medianSeconds("cp")
  soxNet = soxS > copyS ? frames / (soxS - copyS) : 0
  printf "In process (engine_bench, median of 10 interleaved repetitions, one core); x sox is against sox net of the file copy.\n"
  printf "x bare: against the scalar bare kernel; x bare4: against the SSE4.1 bare kernel (same buffer size).\n"
  printf "Whole processes: %d s of 48 kHz stereo audio, median of %d interleaved rounds; x sox against sox as a whole process.\n\n", seconds, rounds
  printf "| %-50s | %6s | %12s | %10s | %7s | %7s | %7s | %7s |\n", "what", "frames", "frames/s", "x realtime", "x bare", "x bare4", "x float", "x sox"
  printf "|%s|%s|%s|%s|%s|%s|%s|%s|\n", "----------------------------------------------------", "--------", "--------------", "------------", "---------", "---------", "---------", "---------"
  # In a fixed order (the interleaved repetitions come out in any order).
  split("ConversionOnly|stages_disabled|EngineProcess/leveler|EngineProcess/filter_bank|both_stages|FilterBankBlock/avx512|FilterBankBlock/avx2|FilterBankBlock/sse41|FilterBankBlock/portable|BareKernel/|FloatPeer/|FloatPeerNative|BareKernelSse41|ApoProcess/default|ApoProcess/pass_through|ApoProcessFrames|ApoProcessObjects", order, "|")
  nsizes = split("1 2 4 8 16 32 64 128 256 441 480 512 1024", sizes, " ")
  for (o = 1; o in order; ++o) {
    for (z = 1; z <= nsizes; ++z) {
      for (i = 1; i <= n; ++i) {
        if (index(names[i], order[o]) && sizeOf(names[i]) == sizes[z] && !(names[i] in shown)) {
          shown[names[i]] = 1
          row(label(names[i]), sizeOf(names[i]), fps[names[i]], soxNet)
        }
      }
    }
  }
  for (i = 1; i <= n; ++i) if (!(names[i] in shown)) row(label(names[i]), sizeOf(names[i]), fps[names[i]], soxNet)
  nprocs = split("cp:file copy (cp), float WAV|sox:sox equalizer x2, float WAV|ffmpeg:ffmpeg equalizer x2, float WAV|cvx:cvx process, float WAV|cvxout16:cvx process --bits 16 (16-bit out), float WAV|soxfull:sox compand + equalizer x2, float WAV|ffmpegfull:ffmpeg acompressor + equalizer x2, float WAV|cvxfull:cvx process, level control on, float WAV|ffmpeg16:ffmpeg equalizer x2, 16-bit WAV|cvx16:cvx process, 16-bit WAV|ffmpegflac:ffmpeg equalizer x2, 24-bit FLAC|cvxflac:cvx process, 24-bit FLAC", procs, "|")
  for (i = 1; i <= nprocs; ++i) {
    split(procs[i], pp, ":")
    row(pp[2] ", whole process", "-", frames / medianSeconds(pp[1]), frames / soxS)
  }
  printf "\nRatios, round by round (min | median | max), whole processes on one core:\n\n"
  printf "| %-58s | %5s | %5s | %5s | %5s | %s |\n", "ratio", "pairs", "min", "med", "max", "target"
  printf "|%s|%s|%s|%s|%s|%s|\n", "------------------------------------------------------------", "-------", "-------", "-------", "-------", "----------------"
  speedup("cvx", "sox", 2.5, 1, "cvx process vs sox, float WAV (sox time / cvx time)")
  speedup("cvx", "ffmpeg", 2, 1, "cvx process vs ffmpeg, float WAV")
  speedup("cp", "cvx", 2.5, 0, "cvx process time / cp time, float WAV")
  speedup("cvx", "cvxout16", 1, 0, "cvx process --bits 16 time / float output time")
  speedup("cvxfull", "soxfull", 2.5, 1, "full job: cvx (level control on) vs sox compand + eq x2")
  speedup("cvxfull", "ffmpegfull", 2, 1, "full job: cvx (level control on) vs ffmpeg acompressor + eq x2")
  speedup("cvx16", "ffmpeg16", 1, 1, "cvx process vs ffmpeg, 16-bit WAV")
  speedup("cvxflac", "ffmpegflac", 1, 1, "cvx process vs ffmpeg, 24-bit FLAC")
  speedup("sox1s", "cvx1s", 2, 0, "start-up: cvx process time / sox time, 1 s file")
  printf "\nRatios, repetition by repetition (min | median | max), engine_bench:\n\n"
  printf "| %-58s | %5s | %5s | %5s | %5s | %s |\n", "ratio", "reps", "min", "med", "max", "target"
  printf "|%s|%s|%s|%s|%s|%s|\n", "------------------------------------------------------------", "-------", "-------", "-------", "-------", "----------------"
  split("480 1024", sizes, " ")
  for (s = 1; s <= 2; ++s) {
    e = "BM_EngineProcess/both_stages/frames:" sizes[s]; b = "BM_BareKernelSse41/frames:" sizes[s]
    if (!(e in rep) || !(b in rep)) continue
    m = rep[e] < rep[b] ? rep[e] : rep[b]
    delete r; for (i = 1; i <= m; ++i) r[i] = repFps[e, i] / repFps[b, i]
    printf "| %-58s | %5d | %s |\n", "engine, both stages / SSE4.1 bare kernel @" sizes[s], m, spread(r, m, 1.0, 1)
  }
  for (s = 1; s <= 2; ++s) {
    e = "BM_EngineProcess/both_stages/frames:" sizes[s]; b = "BM_FloatPeerNative/frames:" sizes[s]
    if (!(e in rep) || !(b in rep)) continue
    m = rep[e] < rep[b] ? rep[e] : rep[b]
    delete r; for (i = 1; i <= m; ++i) r[i] = repFps[e, i] / repFps[b, i]
    printf "| %-58s | %5d | %s |\n", "engine, both stages / float peer -O3 -march=native @" sizes[s], m, spread(r, m, 1.0, 1)
  }
  printf "\nScale (apo_bench, module APOProcess with the default settings):\n\n"
  printf "| %-28s | %10s | %14s |\n", "period (frames)", "ns / frame", "x 1024 frames"
  printf "|%s|%s|%s|\n", "------------------------------", "------------", "----------------"
  for (p = 1; p <= 1024; p *= 2) {
    if (!(p in byPeriod)) continue
    printf "| %-28d | %10.2f | %14.2f |\n", p, 1e9 / byPeriod[p], byPeriod[1024] / byPeriod[p]
  }
  if (oneObject > 0 && sixteenObjects > 0) {
    printf "\n    per-object cost, 16 objects / 1 object: %.2f (ns per frame %.2f and %.2f)\n",
           oneObject / sixteenObjects, 1e9 / sixteenObjects, 1e9 / oneObject
  }
  if ("heap_per_object_bytes" in mem) {
    printf "    memory of one object (16 objects streaming, growth per object): heap %.0f bytes, resident %.0f bytes (at most 1048576: %s)\n",
           mem["heap_per_object_bytes"], mem["rss_per_object_bytes"],
           (mem["heap_per_object_bytes"] <= 1048576 && mem["rss_per_object_bytes"] <= 1048576) ? "met" : "NOT met"
    printf "    of which sizeof ProcessingEngine %d, StreamProcessor %d, VelCvxAPO %d bytes\n",
           mem["sizeof_processing_engine"], mem["sizeof_stream_processor"], mem["sizeof_apo_object"]
  }
}' "$pairs" "$csv" "$apo_csv" "$memory_csv" >"$report"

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
  }' "$lv2_csv" "$apo_csv" >>"$report"
# The runs at once: seconds of audio per second of wall time, all runs
# together (median over the rounds), and the disk's own ceiling for them.
awk -F, -v seconds="$seconds" -v bytes="$signal_bytes" '
function sortValues(a, n,    i, j, v) {
  for (i = 2; i <= n; ++i) { v = a[i]; for (j = i - 1; j >= 1 && a[j] > v; --j) a[j + 1] = a[j]; a[j + 1] = v }
}
{ k = $1 SUBSEP $2; c[k]++; us[k, c[k]] = $3; ns[$2] = 1 }
function med(mode, n,    k, i, a, m) {
  k = mode SUBSEP n; m = c[k]; if (m == 0) return 0
  for (i = 1; i <= m; ++i) a[i] = us[k, i]; sortValues(a, m)
  return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
}
function factor(mode, n,    t) { t = med(mode, n); return t > 0 ? n * seconds / (t / 1e6) : 0 }
END {
  printf "\nRuns at once (not pinned; separate copies of the %d s float WAV; x real time of all runs together, median of the rounds):\n\n", seconds
  printf "| %4s | %14s | %14s | %14s | %14s | %22s |\n", "runs", "to files", "to stdout", "to 16-bit files", "batch -j N", "disk (disk_writer), GB/s"
  printf "|%s|%s|%s|%s|%s|%s|\n", "------", "----------------", "----------------", "----------------", "----------------", "------------------------"
  split("1 4 8 12", order, " ")
  for (o = 1; o <= 4; ++o) {
    n = order[o]; if (!(n in ns)) continue
    t = med("disk", n); gbs = t > 0 ? n * bytes / (t / 1e6) / 1e9 : 0
    printf "| %4d | %13.0fx | %13.0fx | %13.0fx | %13.0fx | %22.2f |\n", n, factor("files", n), factor("stdout", n),
           factor("files16", n), factor("batch", n), gbs
    top = n; topGbs = gbs
  }
  ceiling = topGbs * 1e9 / (bytes / seconds)
  printf "\n    the disk at %d writers: %.2f GB/s, a ceiling of %.0fx real time for float output (%.0f bytes per second of audio) and %.0fx for 16-bit;\n", top, topGbs, ceiling, bytes / seconds, 2 * ceiling
  printf "    at %d runs, output to files reaches %.0f%% of it (float) and %.0f%% (16-bit); to stdout (no disk) %.0fx\n", top, 100 * factor("files", top) / ceiling, 100 * factor("files16", top) / (2 * ceiling), factor("stdout", top)
}' "$parallel" >>"$report"
rm -f "$data/cvx.wav"

elapsed=$(($(date +%s) - started))
cpu_model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null || true)
{
  echo "Run of $(date -u +%Y-%m-%d) on ${cpu_model:-this machine} ($(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg) at the end), $elapsed s in all."
  echo
  cat "$report"
} >"$report.full"
cat "$report.full"

tables="$root/bench/README.md"
if [ "${BENCH_README:-1}" != "0" ] && grep -q '^<!-- bench:begin -->$' "$tables"; then
  awk -v report="$report.full" '
    /^<!-- bench:begin -->$/ { print; while ((getline line < report) > 0) print line; skip = 1; next }
    /^<!-- bench:end -->$/ { skip = 0 }
    !skip { print }' "$tables" >"$tables.new"
  mv "$tables.new" "$tables"
  echo "bench/README.md: the performance tables are those of this run" >&2
elif [ "${BENCH_README:-1}" != "0" ]; then
  echo "bench/README.md has no line \"<!-- bench:begin -->\": the tables are printed only" >&2
fi
