#!/usr/bin/env bash
# Times `quillo-capture finalize DIR` against the ffmpeg command line doing the same job
# (two mono 48 kHz float tracks joined into one stereo AAC-LC 128 kbit/s .m4a), in one run,
# and prints wall time, peak memory and the ratio.
#
#   bench/finalize_vs_ffmpeg.sh [minutes]        (default 10)
#
# QUILLO_BINARY names a Release build of quillo-capture to use; otherwise one is built in
# build-release next to the sources.
set -euo pipefail

minutes=${1:-10}
source_dir=$(cd "$(dirname "$0")/.." && pwd)

binary=${QUILLO_BINARY:-}
if [[ -z "$binary" ]]; then
  build_dir="$source_dir/build-release"
  cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLO_TESTS=OFF >/dev/null
  cmake --build "$build_dir" --target quillo-capture -j2 >/dev/null
  binary="$build_dir/quillo-capture"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quillo-finalize-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
session="$work/session"
mkdir -p "$session"

seconds=$((minutes * 60))
# Speech-like material for the encoder: noise on one side, a sweep of tones on the other.
ffmpeg -v error -f lavfi -i "anoisesrc=color=pink:amplitude=0.3:sample_rate=48000:seed=7" -t "$seconds" \
  -ac 1 -ar 48000 -c:a pcm_f32le "$session/system.caf"
ffmpeg -v error -f lavfi -i "sine=frequency=220:beep_factor=4:sample_rate=48000" -t "$seconds" \
  -ac 1 -ar 48000 -c:a pcm_f32le "$session/mic.caf"

# Read both tracks once so that neither contender pays for a cold page cache.
cat "$session/system.caf" "$session/mic.caf" >/dev/null

measure() {  # label, command...: prints "seconds kilobytes"
  local label=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/$label.time" "$@" >"$work/$label.out" 2>"$work/$label.err"
  cat "$work/$label.time"
}

read -r quillo_seconds quillo_kb < <(measure quillo "$binary" finalize "$session")
if ! grep -q '"stopped"' "$work/quillo.out"; then
  echo "quillo-capture finalize did not report \"stopped\":" >&2
  cat "$work/quillo.out" "$work/quillo.err" >&2
  exit 1
fi
read -r ffmpeg_seconds ffmpeg_kb < <(measure ffmpeg ffmpeg -v error -y -i "$session/system.caf" -i "$session/mic.caf" \
  -filter_complex "[0:a][1:a]join=inputs=2:channel_layout=stereo" -c:a aac -b:a 128k "$work/mix.m4a")

awk -v minutes="$minutes" -v qs="$quillo_seconds" -v qk="$quillo_kb" -v fs="$ffmpeg_seconds" -v fk="$ffmpeg_kb" 'BEGIN {
  printf "%d minutes of two mono 48 kHz float tracks -> stereo AAC 128 kbit/s\n", minutes
  printf "  %-26s %8.2f s  %8.1f MB peak RSS\n", "quillo-capture finalize", qs, qk / 1024
  printf "  %-26s %8.2f s  %8.1f MB peak RSS\n", "ffmpeg (join, aac 128k)", fs, fk / 1024
  printf "  ratio quillo/ffmpeg: time %.2f, memory %.2f\n", qs / fs, qk / fk
}'
