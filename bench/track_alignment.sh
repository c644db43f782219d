#!/usr/bin/env bash
# Where one sound lands in the two tracks: on the private PipeWire server the microphone is
# made the speakers' own monitor, so each click another application plays reaches the system
# track and the microphone in the same cycle of the graph. Prints, for each of several short
# recordings, the first click's place in both tracks and their difference.
#   bench/track_alignment.sh [recordings] [engine binary]   (default 5, this tree's Release build)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
engine=${2:-$PWD/build/bench/quillo-capture}

source bench/private_pipewire.sh
pactl set-default-source speakers.monitor
sox -q -n -r 48000 -c 2 "$work/clicks.wav" synth 0.02 sine 1000 vol 0.5 pad 0.8 0.18 repeat 5

python3 - "$engine" "$work" "$runs" <<'PY'
import json, statistics, struct, subprocess, sys, time
engine, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
def until(process, *kinds):
    for line in process.stdout:
        if json.loads(line)["type"] in kinds:
            return
def first_click(path):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "f32le", "-ac", "1", "-"],
                         check=True, capture_output=True).stdout
    for index, (sample,) in enumerate(struct.iter_unpack("<f", raw)):
        if abs(sample) > 0.1:
            return index / 48000
    return None
differences = []
for run in range(runs):
    directory = f"{work}/r{run}"
    process = subprocess.Popen([engine], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    process.stdin.write(json.dumps({"op": "start", "sessionId": f"r{run}", "directory": directory}) + "\n")
    process.stdin.flush()
    until(process, "started")
    # In a session of its own: the engine leaves its parent's helper processes out of the tap.
    player = subprocess.Popen(["paplay", "--device=speakers", f"{work}/clicks.wav"], start_new_session=True)
    time.sleep(4)
    process.stdin.write('{"op":"stop"}\n')
    process.stdin.flush()
    until(process, "stopped", "error")
    process.stdin.close()
    process.wait()
    player.kill()
    heard, played = first_click(f"{directory}/mic.caf"), first_click(f"{directory}/system.caf")
    if heard is None or played is None:
        print(f"recording {run + 1}: no click in one of the tracks")
        continue
    differences.append((heard - played) * 1000)
    print(f"recording {run + 1}: microphone {heard:.4f} s, system {played:.4f} s, "
          f"difference {differences[-1]:+.1f} ms")
if differences:
    print(f"difference (microphone - system): median {statistics.median(differences):+.1f} ms, "
          f"from {min(differences):+.1f} to {max(differences):+.1f} ms")
PY
