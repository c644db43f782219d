#!/usr/bin/env bash
# Pause and resume while the engine's capture is being made again and the session manager
# does not answer: on the private PipeWire server the engine's capture node is destroyed (the
# engine makes its node and stream again) and WirePlumber is stopped (SIGSTOP), so that
# nothing links the new stream. Prints how long each of six pauses and six resumes took to be
# answered and the longest gap between two ticks over that time, five seconds at least
# (ticks come every 250 ms).
#   bench/pause_during_reconnect.sh [engine binary]   (default this tree's Release build)
set -euo pipefail
cd "$(dirname "$0")/.."
engine=${1:-}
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
eval "$(QUILLO_SOUND_SERVER=pipewire scripts/sound-server start "$server")"
ffmpeg -v error -y -f lavfi -i "sine=f=1000:d=120" -ar 48000 -ac 2 "$work/voice.wav"
paplay --latency-msec=30 --device=micsink "$work/voice.wav" &
sleep 1

python3 - "$engine" "$work" <<'PY'
import json, os, signal, subprocess, sys, threading, time
engine, work = sys.argv[1], sys.argv[2]
process = subprocess.Popen([engine], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
events = []
def read():
    for line in process.stdout:
        events.append((time.monotonic(), json.loads(line)["type"]))
threading.Thread(target=read, daemon=True).start()
def ask(op, answer, directory=None):
    command = {"op": op}
    if directory:
        command.update(sessionId="s", directory=directory)
    asked = time.monotonic()
    process.stdin.write(json.dumps(command) + "\n")
    process.stdin.flush()
    while not any(at >= asked and kind == answer for at, kind in list(events)):
        time.sleep(0.0005)
    return time.monotonic() - asked
def microphone_node():
    for item in json.loads(subprocess.run(["pw-dump"], capture_output=True, text=True).stdout or "[]"):
        if item.get("info", {}).get("props", {}).get("node.name") == "quillo-capture":
            return item["id"]
    raise SystemExit("no capture node")
ask("start", "started", f"{work}/session")
time.sleep(1)
node = microphone_node()
manager = next(int(pid) for pid, name in (line.split() for line in open(f"{work}/server/pids")) if name == "wireplumber")
subprocess.run(["timeout", "5", "pw-cli", "destroy", str(node)], capture_output=True)
os.kill(manager, signal.SIGSTOP)
try:
    time.sleep(0.5)
    began = time.monotonic()
    took = [ask(op, op + "d") for _ in range(6) for op in ("pause", "resume")]
    time.sleep(max(0.0, began + 5 - time.monotonic()))  # ticks over five seconds at least
    ticks = [at for at, kind in list(events) if kind == "tick" and at >= began]
finally:
    os.kill(manager, signal.SIGCONT)
gaps = [later - earlier for earlier, later in zip(ticks, ticks[1:])]
print("pause, resume answered in ms:", " ".join(f"{seconds * 1000:.0f}" for seconds in took),
      f"| longest gap between ticks: {max(gaps) * 1000:.0f} ms")
ask("stop", "stopped")
PY
