#!/usr/bin/env bash
# CPU time of a recording and its stop with the mix made while recording, against the same
# recording by the engine as it was before the live mix (the mix made at stop), one after the
# other on one private PipeWire server with both devices hearing a tone. Prints both, the
# time each stop took, and the ratio (goal: at most 1.1: the same encoding, moved into the
# meeting).
#   bench/live_mix_cpu.sh [seconds] [git revision of the engine before]   (default 60, a50bdf1^)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
before=${2:-a50bdf1^}

scripts/setup
work=$(mktemp -d /tmp/quillo-bench-XXXXXX)
server="$work/server"
cleanup() {
  kill $(jobs -p) 2>/dev/null || true
  scripts/sound-server stop "$server" >/dev/null 2>&1 || true
  git worktree remove --force "$work/before" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

cmake -S . -B build/bench -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DQUILLO_TESTS=OFF >/dev/null
cmake --build build/bench --target quillo-capture >/dev/null
git worktree add --detach "$work/before" "$before" >/dev/null 2>&1
cmake -S "$work/before" -B "$work/before/build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DQUILLO_TESTS=OFF >/dev/null
cmake --build "$work/before/build" --target quillo-capture >/dev/null

eval "$(QUILLO_SOUND_SERVER=pipewire scripts/sound-server start "$server")"
ffmpeg -v error -y -f lavfi -i "sine=f=440:d=$((2 * seconds + 60))" -ar 48000 -ac 2 "$work/system.wav"
ffmpeg -v error -y -f lavfi -i "sine=f=1000:d=$((2 * seconds + 60))" -ar 44100 -ac 2 "$work/mic.wav"
paplay --latency-msec=30 --device=speakers "$work/system.wav" &
paplay --latency-msec=30 --device=micsink --property=node.link-group=quillo-virtual-microphone "$work/mic.wav" &
sleep 1

# One recording of `seconds` and its stop; prints "cpu stop-milliseconds".
record() {
  local engine=$1 name=$2
  python3 - "$engine" "$work/$name" "$seconds" <<'PY'
import json, resource, subprocess, sys, time
engine, directory, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
process = subprocess.Popen([engine], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
def until(*kinds):
    for line in process.stdout:
        if json.loads(line)["type"] in kinds:
            return
process.stdin.write(json.dumps({"op": "start", "sessionId": "cpu", "directory": directory}) + "\n")
process.stdin.flush()
until("started")
time.sleep(seconds)
asked = time.monotonic()
process.stdin.write('{"op":"stop"}\n')
process.stdin.flush()
until("stopped", "error")
stop = (time.monotonic() - asked) * 1000
process.stdin.close()
process.wait()
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{usage.ru_utime + usage.ru_stime:.2f} {stop:.0f}")
PY
}

read -r after_cpu after_stop < <(record "$PWD/build/bench/quillo-capture" after)
read -r before_cpu before_stop < <(record "$work/before/build/quillo-capture" before)
echo "recording ${seconds} s and stopping, CPU seconds (user+system) of the engine:"
echo "  mix made while recording:  $after_cpu s (stop answered in $after_stop ms)"
echo "  mix made at stop (before): $before_cpu s (stop answered in $before_stop ms)"
awk -v a="$after_cpu" -v b="$before_cpu" 'BEGIN { if (b > 0) printf "  ratio:                     %.2f\n", a / b }'
