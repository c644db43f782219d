#!/usr/bin/env bash
# CPU time of recording with each system-audio tap, one after the other on one private PipeWire
# server, while five applications play on two sinks: PipeWire's own tap (every application,
# every output), the same over the PulseAudio protocol application by application (one monitor
# stream per playing stream, mixed by the engine), and the default sink's monitor. Counted for
# the engine and for the sound server's processes together: over the PulseAudio protocol
# pipewire-pulse converts and buffers on the engine's behalf what the PipeWire tap does in the
# engine. Prints each, the engine's own share, and the ratios.
#   bench/tap_backends.sh [seconds]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

scripts/setup
cmake -S . -B build/bench -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DQUILLO_TESTS=OFF -DQUILLO_BENCH=ON >/dev/null
cmake --build build/bench --target record_with_tap >/dev/null
recorder=$PWD/build/bench/bench/record_with_tap

work=$(mktemp -d /tmp/quillo-bench-XXXXXX)
server="$work/server"
eval "$(QUILLO_SOUND_SERVER=pipewire scripts/sound-server start "$server")"
cleanup() { kill $(jobs -p) 2>/dev/null || true; scripts/sound-server stop "$server" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT

pactl load-module module-null-sink sink_name=headset rate=48000 channels=2 >/dev/null
for tone in 440:speakers 550:speakers 660:headset 770:headset 880:speakers; do
  ffmpeg -v error -y -f lavfi -i "sine=f=${tone%%:*}:d=$((2 * seconds + 30))" -ar 44100 -ac 2 "$work/${tone%%:*}.wav"
  paplay --latency-msec=30 --device="${tone##*:}" "$work/${tone%%:*}.wav" &
done
# What the virtual microphone hears is part of that device, not an application's output.
ffmpeg -v error -y -f lavfi -i "sine=f=1000:d=$((2 * seconds + 30))" -ar 44100 -ac 2 "$work/mic.wav"
paplay --latency-msec=30 --device=micsink --property=node.link-group=quillo-virtual-microphone "$work/mic.wav" &
sleep 1

# CPU seconds so far of the server's processes (pipewire, wireplumber, pipewire-pulse).
server_cpu() {
  local total=0 pid name
  while read -r pid name; do
    [[ -r /proc/$pid/stat ]] || continue
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
  done <"$server/pids"
  awk -v t="$total" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }'
}
engine_cpu() { awk -F'[ =]' '/^user=/ { printf "%.2f", $2 + $4 }' "$1"; }

for backend in pipewire applications monitor; do
  before=$(server_cpu)
  /usr/bin/time -f "user=%U sys=%S" -o "$work/$backend.time" "$recorder" "$backend" "$work/$backend" "$seconds"
  after=$(server_cpu)
  engine=$(engine_cpu "$work/$backend.time")
  serving=$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.2f", a - b }')
  total=$(awk -v e="$engine" -v s="$serving" 'BEGIN { printf "%.2f", e + s }')
  printf -v "${backend}_total" '%s' "$total"
  printf '  %-9s engine %5s s + server %5s s = %5s s CPU; system track %s s\n' "$backend" "$engine" "$serving" "$total" \
    "$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/$backend/system.caf")"
done
echo "recording ${seconds} s each, five applications on two sinks:"
awk -v p="$pipewire_total" -v a="$applications_total" -v m="$monitor_total" 'BEGIN {
  if (m > 0) printf "  ratio PipeWire tap / monitor:  %.2f\n  ratio applications / monitor: %.2f\n", p / m, a / m }'
