#!/usr/bin/env bash
# Where every click lands in both tracks. On a private sound server the microphone is made the
# speakers' own monitor, so each click another application plays on the speakers reaches the
# system track and the microphone together; a player clicks once a second through the whole
# recording. For each click in the microphone's track, the difference to the same click in the
# system track; and how much the tracks' lengths differ.
#   bench/click_alignment.sh [pipewire|pulseaudio] [seconds] [plain|pauses|freeze|graph-freeze|all] [engine]
# pauses: four pauses of 1.5 s; freeze: the PulseAudio-protocol server (pipewire-pulse, or
# pulseaudio itself) stopped for 4 s; graph-freeze: on PipeWire, the whole server (pipewire,
# wireplumber, pipewire-pulse) stopped for 1.5 s; all: the pauses and both freezes.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-pipewire}
seconds=${2:-60}
scenario=${3:-plain}
engine=${4:-$PWD/build/bench/quillo-capture}

scripts/setup
cmake -S . -B build/bench -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DQUILLO_TESTS=OFF >/dev/null
cmake --build build/bench --target quillo-capture >/dev/null

work=$(mktemp -d /tmp/quillo-bench-XXXXXX)
server="$work/server"
cleanup() { kill $(jobs -p) 2>/dev/null || true; scripts/sound-server stop "$server" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
eval "$(QUILLO_SOUND_SERVER=$kind scripts/sound-server start "$server")"
pactl set-default-source speakers.monitor
sox -q -n -r 48000 -c 2 "$work/clicks.wav" synth 0.02 sine 1000 vol 0.5 pad 0 0.98 repeat $((seconds + 20))

QUILLO_BENCH=$PWD/bench python3 - "$engine" "$work" "$server" "$seconds" "$scenario" "$kind" <<'PY'
import json, os, signal, subprocess, sys, threading, time
sys.path.insert(0, os.environ["QUILLO_BENCH"])
import clicks
engine, work, server, seconds, scenario, kind = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5], sys.argv[6]

def pids(*names):
    found = []
    for line in open(f"{server}/pids"):
        pid, name = line.split()
        if name in names:
            found.append(int(pid))
    return found

def freeze(names, length):
    for pid in pids(*names):
        os.kill(pid, signal.SIGSTOP)
    time.sleep(length)
    for pid in pids(*names):
        os.kill(pid, signal.SIGCONT)

process = subprocess.Popen([engine], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
events = []
def read():
    for line in process.stdout:
        events.append((time.monotonic(), json.loads(line)))
reader = threading.Thread(target=read, daemon=True)
reader.start()
def send(command):
    process.stdin.write(json.dumps(command) + "\n")
    process.stdin.flush()
def wait_for(kind, limit=30):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        for at, event in events:
            if event["type"] == kind:
                return at
        time.sleep(0.01)
    raise SystemExit(f"no {kind} event")

# The call is going on when the recording starts, as in a meeting (the first moments of a
# stream that starts later reach the tap once it is linked, a few milliseconds in).
# Another application, started as a desktop starts one (a session of its own): a child of the
# engine's parent in the parent's session would be its helper, which the tap leaves out.
player = subprocess.Popen(["paplay", "--latency-msec=30", "--device=speakers", f"{work}/clicks.wav"], start_new_session=True)
time.sleep(1.5)
directory = f"{work}/recording"
send({"op": "start", "sessionId": "clicks", "directory": directory})
wait_for("started")
began = time.monotonic()
steps = []
if scenario in ("pauses", "all"):
    steps += [(seconds * f, "pause") for f in (0.15, 0.35, 0.55, 0.75)]
if scenario in ("freeze", "all"):
    steps.append((seconds * 0.45, "freeze"))
if scenario in ("graph-freeze", "all") and os.path.exists(f"{server}/pipewire-0"):
    steps.append((seconds * 0.65, "graph-freeze"))
for at, step in sorted(steps):
    time.sleep(max(0, began + at - time.monotonic()))
    if step == "pause":
        send({"op": "pause"})
        time.sleep(1.5)
        send({"op": "resume"})
    elif step == "freeze":
        freeze(("pipewire-pulse", "pulseaudio"), 4)
    else:
        freeze(("pipewire", "wireplumber", "pipewire-pulse"), 1.5)
time.sleep(max(0, began + seconds - time.monotonic()))
stop_sent = time.monotonic()
send({"op": "stop"})
stopped = None
deadline = time.monotonic() + 30
while stopped is None and time.monotonic() < deadline:
    stopped = next((at for at, event in events if event["type"] in ("stopped", "error")), None)
    time.sleep(0.005)
process.stdin.close()
process.wait()
player.kill()

mic, system = clicks.samples(f"{directory}/mic.caf"), clicks.samples(f"{directory}/system.caf")
heard, played = clicks.onsets(mic), clicks.onsets(system)
differences = clicks.differences(heard, played)
print(f"{kind}, {seconds:.0f} s, {scenario}: {len(heard)} clicks in the microphone track, {len(played)} in the system track")
if os.environ.get("QUILLO_CLICK_DETAIL"):
    for click, difference in zip(heard, differences):
        if abs(difference) > 1:
            print(f"    click at {click:.3f} s: {difference:+.2f} ms")
if differences:
    median, lowest, highest, largest = clicks.summary(differences)
    print(f"  microphone - system per click: median {median:+.2f} ms, "
          f"from {lowest:+.2f} to {highest:+.2f} ms, largest {largest:.2f} ms")
print(f"  track lengths: microphone {len(mic) / 48000:.3f} s, system {len(system) / 48000:.3f} s, "
      f"difference {(len(mic) - len(system)) / 48:+.1f} ms")
if stopped:
    print(f"  stop to stopped: {(stopped - stop_sent) * 1000:.0f} ms")
PY
