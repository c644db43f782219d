#!/usr/bin/env bash
# A real recording of some minutes on the private PipeWire server (the other side of the call
# playing, the virtual microphone hearing a tone), then "stop": prints how long "stopped" took,
# and checks that "finalize" of a copy of the two tracks makes the very same mix (decoded
# samples and durationMs).
#   bench/stop_on_private_server.sh [minutes]   (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-2}

source bench/private_pipewire.sh
seconds=$((minutes * 60 + 30))
ffmpeg -v error -y -f lavfi -i "sine=f=440:d=$seconds" -ar 48000 -ac 2 "$work/call.wav"
ffmpeg -v error -y -f lavfi -i "sine=f=1000:d=$seconds" -ar 44100 -ac 2 "$work/voice.wav"
paplay --latency-msec=30 --device=speakers "$work/call.wav" &
paplay --latency-msec=30 --device=micsink --property=node.link-group=quillo-virtual-microphone "$work/voice.wav" &
sleep 1

python3 - "$PWD/build/bench/quillo-capture" "$work" "$minutes" <<'PY'
import json, shutil, subprocess, sys, time
engine, work, minutes = sys.argv[1], sys.argv[2], float(sys.argv[3])
def run():
    return subprocess.Popen([engine], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
def until(process, *kinds):
    for line in process.stdout:
        event = json.loads(line)
        if event["type"] in kinds:
            return event
    raise SystemExit("the engine ended early")
def decoded(path):
    return subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "f32le", "-"], check=True, capture_output=True).stdout

recorder = run()
recorder.stdin.write(json.dumps({"op": "start", "sessionId": "real", "directory": f"{work}/real"}) + "\n")
recorder.stdin.flush()
until(recorder, "started")
time.sleep(minutes * 60)
asked = time.monotonic()
recorder.stdin.write('{"op":"stop"}\n')
recorder.stdin.flush()
stopped = until(recorder, "stopped", "error")
took = (time.monotonic() - asked) * 1000
recorder.stdin.close()
recorder.wait()
if stopped["type"] != "stopped":
    raise SystemExit(f"stop failed: {stopped}")
print(f"recorded {minutes:g} min: stop -> stopped in {took:.0f} ms, durationMs {stopped['durationMs']}")

shutil.copytree(f"{work}/real", f"{work}/copy", ignore=shutil.ignore_patterns("mix.m4a", "engine.json"))
finalizer = run()
finalizer.stdin.write(json.dumps({"op": "finalize", "sessionId": "copy", "directory": f"{work}/copy"}) + "\n")
finalizer.stdin.flush()
finalized = until(finalizer, "stopped", "error")
finalizer.stdin.close()
finalizer.wait()
same_samples = decoded(f"{work}/real/mix.m4a") == decoded(f"{work}/copy/mix.m4a")
same_duration = finalized.get("durationMs") == stopped["durationMs"]
print(f"finalize of the copied tracks: durationMs {finalized.get('durationMs')}, "
      f"same decoded samples: {same_samples}, same durationMs: {same_duration}")
sys.exit(0 if same_samples and same_duration else 1)
PY
