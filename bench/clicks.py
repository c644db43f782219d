# Where clicks land in the two tracks: shared by the click benchmarks. A click is a sound
# above 0.1 after at least 0.3 s below it; each click of the microphone's track is paired with
# the nearest click of the system track.
import statistics
import struct
import subprocess

RATE = 48000


def samples(path, start=None, length=None):
    """The track's samples, mono floats, from `start` seconds on for `length` seconds
    (negative start: that many seconds before the end)."""
    command = ["ffmpeg", "-v", "error"]
    if start is not None and start < 0:
        command += ["-sseof", str(start)]
    elif start is not None:
        command += ["-ss", str(start)]
    command += ["-i", path]
    if length is not None:
        command += ["-t", str(length)]
    raw = subprocess.run(command + ["-f", "f32le", "-ac", "1", "-"], check=True, capture_output=True).stdout
    return [value for (value,) in struct.iter_unpack("<f", raw)]


def onsets(track):
    """The moments (seconds into `track`) at which clicks begin."""
    found, quiet = [], RATE
    for index, value in enumerate(track):
        if abs(value) > 0.1:
            if quiet >= 0.3 * RATE:
                found.append(index / RATE)
            quiet = 0
        else:
            quiet += 1
    return found


def differences(heard, played):
    """For each click heard by the microphone, milliseconds from the nearest played click."""
    found = []
    for click in heard:
        nearest = min(played, key=lambda other: abs(other - click), default=None)
        if nearest is not None:
            found.append((click - nearest) * 1000)
    return found


def summary(found):
    """median, lowest, highest, largest magnitude of the differences (None when none)."""
    if not found:
        return None
    return (statistics.median(found), min(found), max(found), max(abs(value) for value in found))
