#!/usr/bin/env python3
"""Devices whose clocks are not the computer's, end to end: dualcap against a private server,
natively or under Wine 10.

The microphone is a pipe source that the test feeds 48,000 x 1.002 frames a second (2,000 ppm
fast), the speakers a pipe sink that it drains 48,000 x 0.998 frames a second (2,000 ppm
slow), both against the computer's clock; they are the server's defaults. Each carries a beep
every 5 s of its own time for 60 s: the microphone's are fed in, the speakers' played as one
file, so the sink's pace alone sets how far apart they come. The stream promises that sample
n of a source lies n/16000 s after the source's first on the computer's clock: so each
source's beeps must lie as far apart as their device played them by that clock, 5 / 1.002 s
and 5 / 0.998 s, each two within 20 ms, and the first and last, where 2,000 ppm comes to
120 ms, within 20 ms too. Under Wine 8 (no loopback) the microphone alone is checked.
"""

import array
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

MIC_PACE, SPEAKER_PACE = 1.002, 0.998
# A beep every this many seconds of a device's time; this many beeps.
BEEP_EVERY, BEEPS = 5, 13
# How far a beep may lie from where its device's clock puts it, against the one before it and
# against the first: a few packets of jitter in the platform's time stamps.
TIME_ERROR = 0.02
# How far a device's offset from the pace the test sets may move over the beeps: one that ran
# on another clock, as the computer's, would move it by 2,000 ppm, 120 ms in 60 s.
PACE_JITTER = 0.03


def check_spacing(name, found, device, rate):
    """`found`: where dualcap's beeps lie, in its samples; `device`: where the device had them,
    in seconds of the computer's clock."""
    if not harness.check(len(found) == len(device) == BEEPS,
                         f"{name}: all {BEEPS} beeps come out ({len(found)}, device "
                         f"{len(device)})"):
        return
    errors = [(b - a) / rate - (d - c) for a, b, c, d in
              zip(found, found[1:], device, device[1:])]
    worst = max(errors, key=abs)
    harness.check(abs(worst) < TIME_ERROR,
                  f"{name}: each beep lies {device[1] - device[0]:.4f} s after the one before, "
                  f"as its device played it, within {TIME_ERROR * 1000:.0f} ms (worst error "
                  f"{worst * 1000:+.1f} ms; each: "
                  + " ".join(f"{e * 1000:+.0f}" for e in errors) + ")")
    span, played = (found[-1] - found[0]) / rate, device[-1] - device[0]
    harness.check(abs(span - played) < TIME_ERROR,
                  f"{name}: the last beep lies {span:.4f} s after the first, as its device "
                  f"played it {played:.4f} s after ({(span - played) * 1000:+.1f} ms, "
                  f"{(span - played) / played * 1e6:+.0f} ppm)")


def device_beeps(name, pipe, offsets, frames):
    """The times of the computer's clock at which a paced device had its beeps, given their
    frames: checked to have kept its pace while they played (its offsets before and after),
    and to lie BEEP_EVERY seconds of its time apart."""
    moved = offsets[1] - offsets[0]
    harness.check(abs(moved) < PACE_JITTER, f"{name}: the device ran at {pipe.pace} x the "
                  f"computer's clock (its offset from that moved {moved * 1000:+.1f} ms)")
    apart = [b - a for a, b in zip(frames, frames[1:])]
    harness.check(len(frames) == BEEPS and set(apart) == {BEEP_EVERY * pipe.RATE},
                  f"{name}: its {len(frames)} beeps lie {BEEP_EVERY} s of its time apart "
                  f"(frames apart: {' '.join(str(a) for a in sorted(set(apart)))})")
    return [pipe.time_of(frame) for frame in frames]


def main():
    args = harness.arguments()
    if args.server == "pipewire":
        # Seen with PipeWire 0.3.65: the mic's FIFO fills by 2,000 ppm of its time and the
        # speakers' by as much, however the test paces them.
        print("skip PipeWire 0.3's pipe source and sink have no clock of their own: the "
              "graph's driver, the computer's clock, runs them, and their FIFO takes up the "
              "difference")
        return harness.verdict(f"({args.runner})")
    began = time.monotonic()
    sound = harness.beeps(BEEPS, BEEP_EVERY)
    with harness.sound_server(args, 0, 0) as server:
        mic = server.paced_pipe("source", "paced_microphone", MIC_PACE, sound)
        speakers = server.paced_pipe("sink", "paced_speakers", SPEAKER_PACE)
        server.set_defaults("paced_speakers", "paced_microphone")
        path = os.path.join(args.work, "beeps.raw")
        with open(path, "wb") as out:
            out.write(sound)
        with harness.Runner(args, server.env) as runner:
            tags = (0, 1) if runner.loopback else (0,)
            capture = runner.start(os.path.join(args.work, "stderr.txt"))
            player = None
            try:
                harness.check(all(capture.wait_for(tag, 20) for tag in tags),
                              "dualcap delivers chunks")
                time.sleep(1.5)  # past any burst of a source's start
                offsets = {0: [mic.offset()], 1: [speakers.offset()]}
                # One file, so that the sink's pace alone sets how far apart its beeps play.
                player = subprocess.Popen(
                    ["pacat", "--playback", "--raw", "--format=s16le", "--rate=48000",
                     "--channels=1", f"--latency-msec={harness.PLAYER_LATENCY_MS}",
                     "--device=paced_speakers", path], env=server.env)
                mic.play()
                player.wait(BEEP_EVERY * BEEPS * 2)
                time.sleep(2)  # the last beep comes through
                sources = harness.per_source(capture.snapshot())
                offsets[0].append(mic.offset())
                offsets[1].append(speakers.offset())
            finally:
                capture.end()
                if player:
                    player.kill()
        played = {0: device_beeps("microphone", mic, offsets[0], [
                      mic.sound_from() + i * BEEP_EVERY * mic.RATE for i in range(BEEPS)]),
                  1: device_beeps("speakers", speakers, offsets[1], harness.onsets(
                      array.array("h", speakers.drained()), speakers.RATE))}
    for tag in tags:
        found = harness.onsets(sources.get(tag, {"samples": []})["samples"])
        check_spacing(harness.TAGS[tag], found, played[tag], harness.RATE)
    return harness.verdict(f"({args.runner}) in {time.monotonic() - began:.0f} s")


if __name__ == "__main__":
    sys.exit(main())
