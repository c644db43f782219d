#!/usr/bin/env bash
# Time from writing "start" to reading "started" when the tap starts, on the private sound
# server (QUILLO_SOUND_SERVER=pipewire for PipeWire): several recordings in one engine, or
# ("fresh") the first recording of each of several engines started for it, as a parent starts
# the engine when the meeting starts. Prints each and the median.
#   bench/start_latency.sh [runs] [same|fresh]   (default 15 same)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-15}
mode=${2:-same}

scripts/setup
cmake -S . -B build/bench -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DQUILLO_TESTS=OFF >/dev/null
cmake --build build/bench --target quillo-capture >/dev/null

work=$(mktemp -d /tmp/quillo-bench-XXXXXX)
server="$work/server"
eval "$(scripts/sound-server start "$server")"
trap 'scripts/sound-server stop "$server" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

python3 - "$PWD/build/bench/quillo-capture" "$work" "$runs" "$mode" <<'PY'
import json, statistics, subprocess, sys, time
engine, work, runs, mode = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
def launch():
    return subprocess.Popen([engine], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
process = launch()
def until(*kinds):
    for line in process.stdout:
        if json.loads(line)["type"] in kinds:
            return
latencies = []
for run in range(runs):
    if mode == "fresh" and run > 0:
        process.stdin.close()
        process.wait()
        process = launch()
    begin = time.monotonic()
    process.stdin.write(json.dumps({"op": "start", "sessionId": f"s{run}", "directory": f"{work}/s{run}"}) + "\n")
    process.stdin.flush()
    until("started")
    latencies.append((time.monotonic() - begin) * 1000)
    time.sleep(0.5)
    process.stdin.write('{"op":"stop"}\n')
    process.stdin.flush()
    until("stopped", "error")  # a recording this short may hold no audio yet
process.stdin.close()
process.wait()
print("start -> started (ms):", " ".join(f"{x:.0f}" for x in latencies))
print(f"median: {statistics.median(latencies):.1f} ms")
PY
