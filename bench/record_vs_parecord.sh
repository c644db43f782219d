#!/usr/bin/env bash
# CPU time of the engine recording both tracks for a while (ticks running) against two
# parecord processes recording the same two devices for the same time, in one run, on the
# private sound server. Prints both and the ratio (goal: at most 1.0).
#   bench/record_vs_parecord.sh [seconds]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

scripts/setup
cmake -S . -B build/bench -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DQUILLO_TESTS=OFF >/dev/null
cmake --build build/bench --target quillo-capture >/dev/null
engine=$PWD/build/bench/quillo-capture

work=$(mktemp -d /tmp/quillo-bench-XXXXXX)
server="$work/server"
eval "$(scripts/sound-server start "$server")"
cleanup() { kill $(jobs -p) 2>/dev/null || true; scripts/sound-server stop "$server" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT

# Something to hear on both devices for the whole run.
ffmpeg -v error -y -f lavfi -i "sine=f=440:d=$((seconds + 30))" -ar 48000 "$work/system.wav"
ffmpeg -v error -y -f lavfi -i "sine=f=1000:d=$((seconds + 30))" -ar 44100 -ac 2 "$work/mic.wav"
paplay --device=speakers "$work/system.wav" &
paplay --device=micsink "$work/mic.wav" &
sleep 1

# CPU seconds (user + system) of a process tree, from GNU time.
# (GNU time writes "Command exited with non-zero status" first when the tool was interrupted.)
cpu_of() { awk -F'[ =]' '/^user=/ { print $2 + $4 }' "$1"; }

# The engine: start, record, stop (the mix is not part of recording, so it is left out:
# the engine is killed right after the recording time instead of stopping).
{
  echo '{"op":"start","sessionId":"bench","directory":"'"$work/session"'"}'
  sleep "$seconds"
} | /usr/bin/time -f "user=%U sys=%S" -o "$work/engine.time" \
    timeout -s KILL "$((seconds + 5))" "$engine" >/dev/null 2>&1 &
engine_job=$!

/usr/bin/time -f "user=%U sys=%S" -o "$work/mic.time" \
  timeout -s INT "$seconds" parecord --latency-msec=20 --device=mic --file-format=wav "$work/mic-peer.wav" &
/usr/bin/time -f "user=%U sys=%S" -o "$work/system.time" \
  timeout -s INT "$seconds" parecord --latency-msec=20 --device=speakers.monitor --file-format=wav "$work/system-peer.wav" &
wait "$engine_job" || true
wait

engine_cpu=$(cpu_of "$work/engine.time")
peer_cpu=$(awk -v a="$(cpu_of "$work/mic.time")" -v b="$(cpu_of "$work/system.time")" 'BEGIN { print a + b }')
echo "recording ${seconds} s of both tracks, CPU seconds (user+system):"
echo "  quillo-capture:        $engine_cpu"
echo "  2 x parecord (peer):   $peer_cpu"
awk -v e="$engine_cpu" -v p="$peer_cpu" 'BEGIN { if (p > 0) printf "  ratio engine/peer:     %.2f\n", e / p }'
