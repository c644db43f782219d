#!/usr/bin/env bash
# What the engine's whole job costs the machine against the usual tools, the sound server's
# share included, in one run on one private PipeWire server. A call plays on the speakers (as
# a call application does, in small graph cycles) and a voice into the virtual microphone.
#   engine: one recording of SECONDS, from "start" to "stopped" (recording, the live mix,
#           the stop), plus what the server's processes spent meanwhile;
#   peers:  two `parecord`s recording the same two devices for as long, plus what the server
#           spent meanwhile, plus ffmpeg joining their files into one stereo AAC file at
#           128 kbit/s;
#   both with the server's own idle CPU over the same time taken off. One after the other,
#   RUNS times, alternating; prints each run and the median ratio (goal: at most 0.8).
#   bench/whole_job_cpu.sh [seconds] [runs] [engine]   (default 60 5 build/bench/quillo-capture)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
runs=${2:-5}
engine=${3:-$PWD/build/bench/quillo-capture}

scripts/setup
if [[ $# -lt 3 ]]; then
  cmake -S . -B build/bench -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DQUILLO_TESTS=OFF >/dev/null
  cmake --build build/bench --target quillo-capture >/dev/null
fi

work=$(mktemp -d /tmp/quillo-bench-XXXXXX)
server="$work/server"
cleanup() { kill $(jobs -p) 2>/dev/null || true; scripts/sound-server stop "$server" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
eval "$(QUILLO_SOUND_SERVER=pipewire scripts/sound-server start "$server")"

long=$(((seconds + 10) * (2 * runs + 1) + 60))
ffmpeg -v error -y -f lavfi -i "sine=f=440:d=$long" -ar 48000 -ac 2 "$work/call.wav"
ffmpeg -v error -y -f lavfi -i "sine=f=1000:d=$long" -ar 48000 -ac 2 "$work/voice.wav"
# A call application asks for 10 ms: the graph runs in cycles that short.
setsid paplay --latency-msec=10 --device=speakers "$work/call.wav" &
setsid paplay --latency-msec=10 --device=micsink --property=node.link-group=quillo-virtual-microphone "$work/voice.wav" &
sleep 2

# CPU seconds so far of the server's processes (pipewire, wireplumber, pipewire-pulse, their bus).
server_cpu() {
  local total=0 pid name
  while read -r pid name; do
    [[ -r /proc/$pid/stat ]] || continue
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
  done <"$server/pids"
  awk -v t="$total" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.3f", t / hz }'
}
cpu_of() { awk -F'[ =]' '/^user=/ { printf "%.3f", $2 + $4 }' "$1"; }
sum() { awk 'BEGIN { s = 0; for (i = 1; i < ARGC; ++i) s += ARGV[i]; printf "%.3f", s }' "$@"; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }

# The server's idle share: the players alone, for as long.
idle() {
  local before after
  before=$(server_cpu)
  sleep "$seconds"
  after=$(server_cpu)
  minus "$after" "$before"
}

engine_job() {
  local run=$1 before after
  before=$(server_cpu)
  python3 - "$engine" "$work/engine-$run" "$seconds" "$work/engine-$run.time" <<'PY'
import json, resource, subprocess, sys, time
engine, directory, seconds, report = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
process = subprocess.Popen([engine], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
def until(*kinds):
    for line in process.stdout:
        if json.loads(line)["type"] in kinds:
            return
process.stdin.write(json.dumps({"op": "start", "sessionId": "cpu", "directory": directory}) + "\n")
process.stdin.flush()
until("started")
time.sleep(seconds)
process.stdin.write('{"op":"stop"}\n')
process.stdin.flush()
until("stopped", "error")
process.stdin.close()
process.wait()
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
open(report, "w").write(f"user={usage.ru_utime} sys={usage.ru_stime}\n")
PY
  after=$(server_cpu)
  echo "$(cpu_of "$work/engine-$run.time") $(minus "$after" "$before")"
}

peers_job() {
  local run=$1 before after
  before=$(server_cpu)
  local mic system
  /usr/bin/time -f "user=%U sys=%S" -o "$work/mic-$run.time" \
    timeout -s INT "$seconds" parecord --latency-msec=20 --device=mic --file-format=wav "$work/mic-$run.wav" &
  mic=$!
  /usr/bin/time -f "user=%U sys=%S" -o "$work/system-$run.time" \
    timeout -s INT "$seconds" parecord --latency-msec=20 --device=speakers.monitor --file-format=wav "$work/system-$run.wav" &
  system=$!
  wait "$mic" "$system" || true
  after=$(server_cpu)
  /usr/bin/time -f "user=%U sys=%S" -o "$work/mix-$run.time" \
    ffmpeg -v error -y -i "$work/system-$run.wav" -i "$work/mic-$run.wav" \
    -filter_complex "[0:a]pan=mono|c0=0.5*c0+0.5*c1[l];[1:a]pan=mono|c0=0.5*c0+0.5*c1[r];[l][r]join=inputs=2:channel_layout=stereo" \
    -c:a aac -b:a 128k "$work/mix-$run.m4a"
  echo "$(sum "$(cpu_of "$work/mic-$run.time")" "$(cpu_of "$work/system-$run.time")") $(minus "$after" "$before") $(cpu_of "$work/mix-$run.time")"
}

ratios=()
echo "whole job of ${seconds} s, CPU seconds, the server's idle share taken off:"
for ((run = 1; run <= runs; ++run)); do
  idle_share=$(idle)
  read -r engine_own engine_server < <(engine_job "$run")
  read -r peers_own peers_server mix < <(peers_job "$run")
  engine_total=$(sum "$engine_own" "$(minus "$engine_server" "$idle_share")")
  peers_total=$(sum "$peers_own" "$(minus "$peers_server" "$idle_share")" "$mix")
  ratio=$(awk -v e="$engine_total" -v p="$peers_total" 'BEGIN { printf "%.2f", e / p }')
  ratios+=("$ratio")
  printf '  run %d: engine %s + server %s = %s; parecords %s + server %s + ffmpeg %s = %s; server idle %s; ratio %s\n' \
    "$run" "$engine_own" "$(minus "$engine_server" "$idle_share")" "$engine_total" \
    "$peers_own" "$(minus "$peers_server" "$idle_share")" "$mix" "$peers_total" "$idle_share" "$ratio"
done
printf '%s\n' "${ratios[@]}" | sort -n | awk '{ r[NR] = $1 } END { printf "  median ratio engine / usual tools: %s (goal: at most 0.8)\n", r[int((NR + 1) / 2)] }'
