#!/usr/bin/env bash
# What one engine holds of the system after many recordings, on each private sound server
# (PulseAudio, then PipeWire), with the other side and the microphone each hearing a tone:
# recording after recording with pause, resume and stop sent back to back, then one recording
# paused and resumed over and over (each command awaited). Prints the engine's open
# descriptors and threads while idle after the first recording, after the last, and after
# the paused one, and how long each part took. Exits 1 when the engine holds more at the end
# than after the first.
#   bench/recordings_in_one_engine.sh [recordings] [pauses] [engine binary]
#   (default 200 and 1000, this tree's Release build)
set -euo pipefail
cd "$(dirname "$0")/.."
recordings=${1:-200}
pauses=${2:-1000}
engine=${3:-}

if [[ -z "$engine" ]]; then
  scripts/setup
  cmake -S . -B build/bench -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DQUILLO_TESTS=OFF >/dev/null
  cmake --build build/bench --target quillo-capture >/dev/null
  engine=$PWD/build/bench/quillo-capture
fi

work=$(mktemp -d /tmp/quillo-bench-XXXXXX)
server="$work/server"
cleanup() {
  kill $(jobs -p) 2>/dev/null || true
  scripts/sound-server stop "$server" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
ffmpeg -v error -y -f lavfi -i "sine=f=440:d=3600" -ar 48000 -ac 2 "$work/call.wav"

status=0
for kind in pulseaudio pipewire; do
  eval "$(QUILLO_SOUND_SERVER=$kind scripts/sound-server start "$server")"
  rate=$([[ $kind == pipewire ]] && echo 48000 || echo 44100)
  ffmpeg -v error -y -f lavfi -i "sine=f=1000:d=3600" -ar "$rate" -ac 2 "$work/voice.wav"
  paplay --latency-msec=30 --device=speakers "$work/call.wav" &
  paplay --latency-msec=30 --device=micsink "$work/voice.wav" &
  sleep 1
  python3 - "$engine" "$work/sessions" "$recordings" "$pauses" "$kind" <<'PY' || status=1
import json, os, subprocess, sys, time
engine, work, recordings, pauses, kind = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
process = subprocess.Popen([engine], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
def send(*ops):
    process.stdin.write("".join(json.dumps(op) + "\n" for op in ops))
    process.stdin.flush()
def until(*kinds):
    for line in process.stdout:
        if json.loads(line)["type"] in kinds:
            return
    raise SystemExit("the engine ended early")
def held():
    time.sleep(0.5)  # helpers of the last recording end
    return (len(os.listdir(f"/proc/{process.pid}/fd")), len(os.listdir(f"/proc/{process.pid}/task")))
began = time.monotonic()
for number in range(recordings):
    send({"op": "start", "sessionId": f"r{number}", "directory": f"{work}/r{number}"})
    until("started")
    send({"op": "pause"}, {"op": "resume"}, {"op": "stop"})
    until("stopped", "error")  # a recording this short may have nothing to mix
    if number == 0:
        first = held()
        began = time.monotonic()
last = held()
took = time.monotonic() - began
send({"op": "start", "sessionId": "paused", "directory": f"{work}/paused"})
until("started")
began = time.monotonic()
for _ in range(pauses):
    send({"op": "pause"})
    until("paused")
    send({"op": "resume"})
    until("resumed")
paused_took = time.monotonic() - began
send({"op": "stop"})
until("stopped", "error")
after_pauses = held()
process.stdin.close()
process.wait()
print(f"{kind}: descriptors and threads after the first recording {first}, after {recordings} "
      f"({took:.0f} s for the other {recordings - 1}) {last}, after one recording with {pauses} pauses "
      f"({paused_took:.1f} s) {after_pauses}")
sys.exit(0 if last <= first and after_pauses <= first else 1)
PY
  kill $(jobs -p) 2>/dev/null || true
  wait 2>/dev/null || true
  scripts/sound-server stop "$server" >/dev/null
  rm -rf "$work/sessions"
done
exit $status
