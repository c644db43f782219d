#!/usr/bin/env bash
# How the cost of a recording grows with the meeting: one real recording of MINUTES on a private
# PipeWire server, the microphone made the speakers' own monitor, a click played once a second
# and a voice speaking in between (a new player every pass of its text, as streams come and
# go in a call). Every minute: the engine's CPU seconds and resident memory, and the server's
# CPU seconds. At the end, for every minute of the tracks, where each click of the microphone
# track lands against the same click in the system track. Goals: every click of the last
# minute within 5 ms, memory at the last minute within 5 MB of memory at minute 5, CPU per
# minute flat.
#   bench/soak.sh [minutes] [engine]   (default 60, build/bench/quillo-capture)
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-60}
engine=${2:-$PWD/build/bench/quillo-capture}

scripts/setup
if [[ $# -lt 2 ]]; then
  cmake -S . -B build/bench -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DQUILLO_TESTS=OFF >/dev/null
  cmake --build build/bench --target quillo-capture >/dev/null
fi

work=$(mktemp -d /tmp/quillo-soak-XXXXXX)
server="$work/server"
cleanup() { kill $(jobs -p) 2>/dev/null || true; scripts/sound-server stop "$server" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
eval "$(QUILLO_SOUND_SERVER=pipewire scripts/sound-server start "$server")"
pactl set-default-source speakers.monitor
sox -q -n -r 48000 -c 2 "$work/clicks.wav" synth 0.02 sine 1000 vol 0.5 pad 0 0.98 repeat $((minutes * 60 + 60))
# The voice stays below the clicks' threshold, so that only clicks count as clicks, also after
# the microphone's automatic gain (at most 14 times).
espeak-ng -s 150 -w "$work/voice-loud.wav" "We are recording the weekly meeting. Can everyone hear me? \
Let us go through the numbers of the last quarter, and then the plans for the next one."
sox -q "$work/voice-loud.wav" "$work/voice.wav" norm -46

QUILLO_BENCH=$PWD/bench python3 - "$engine" "$work" "$server" "$minutes" <<'PY'
import json, os, subprocess, sys, threading, time
sys.path.insert(0, os.environ["QUILLO_BENCH"])
import clicks
engine, work, server, minutes = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
ticks = os.sysconf("SC_CLK_TCK")

def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks

def resident_mb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024

def server_cpu():
    total = 0.0
    for line in open(f"{server}/pids"):
        try:
            total += cpu_seconds(int(line.split()[0]))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total

# The call: a click a second, and a voice in a new player each time it has finished.
# Both are other applications (sessions of their own), not helpers of the engine's parent.
players = [subprocess.Popen(["paplay", "--latency-msec=30", "--device=speakers", f"{work}/clicks.wav"], start_new_session=True)]
speaking = True
def speak():
    while speaking:
        subprocess.run(["paplay", "--latency-msec=10", "--device=speakers", f"{work}/voice.wav"], start_new_session=True)
        time.sleep(0.5)
threading.Thread(target=speak, daemon=True).start()
time.sleep(1.5)

process = subprocess.Popen([engine], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
events = []
threading.Thread(target=lambda: [events.append((time.monotonic(), json.loads(line))) for line in process.stdout],
                 daemon=True).start()
def send(command):
    process.stdin.write(json.dumps(command) + "\n")
    process.stdin.flush()
def wait_for(*kinds, limit=60):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        found = next((at for at, event in events if event["type"] in kinds), None)
        if found:
            return found
        time.sleep(0.005)
    raise SystemExit(f"no {kinds} event")

directory = f"{work}/recording"
send({"op": "start", "sessionId": "soak", "directory": directory})
began = wait_for("started")
print(f"{minutes} min on PipeWire, engine {engine}")
print("minute  engine CPU s  server CPU s  engine RSS MB")
rows = []
engine_before, server_before = cpu_seconds(process.pid), server_cpu()
for minute in range(1, minutes + 1):
    time.sleep(max(0, began + minute * 60 - time.monotonic()))
    engine_now, server_now = cpu_seconds(process.pid), server_cpu()
    rows.append((minute, engine_now - engine_before, server_now - server_before, resident_mb(process.pid)))
    engine_before, server_before = engine_now, server_now
    print("%6d  %12.3f  %12.3f  %13.1f" % rows[-1], flush=True)
stop_sent = time.monotonic()
send({"op": "stop"})
stopped = wait_for("stopped", "error", limit=120)
process.stdin.close()
process.wait()
speaking = False
for player in players:
    player.kill()
print(f"stop to stopped: {(stopped - stop_sent) * 1000:.0f} ms")

print("minute of the tracks  clicks mic/system  median ms  from ms  to ms  largest ms")
mic, system = f"{directory}/mic.caf", f"{directory}/system.caf"
per_minute = []
for minute in range(minutes):
    heard = clicks.onsets(clicks.samples(mic, minute * 60, 60))
    played = clicks.onsets(clicks.samples(system, minute * 60, 60))
    found = clicks.summary(clicks.differences(heard, played))
    per_minute.append((len(heard), len(played), found))
    print("%20d  %8d/%-8d" % (minute + 1, len(heard), len(played)) +
          ("  %9.2f  %7.2f  %5.2f  %10.2f" % found if found else "  none"), flush=True)

def cpu(minute):
    return rows[minute - 1][1]
fifth = min(5, minutes)
print(f"engine CPU per minute: minute {fifth} {cpu(fifth):.3f} s, last {cpu(minutes):.3f} s, "
      f"mean {sum(row[1] for row in rows) / len(rows):.3f} s; server {sum(row[2] for row in rows) / len(rows):.3f} s")
print(f"resident memory: minute {fifth} {rows[fifth - 1][3]:.1f} MB, last {rows[-1][3]:.1f} MB, "
      f"growth {rows[-1][3] - rows[fifth - 1][3]:+.1f} MB (goal within 5 MB)")
for name, (heard, played, found) in (("first", per_minute[0]), ("last", per_minute[-1])):
    print(f"{name} minute: {heard} clicks in the microphone track, {played} in the system track, "
          + (f"largest {found[3]:.2f} ms (goal within 5 ms)" if found else "none paired"))
PY
