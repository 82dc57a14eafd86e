#!/usr/bin/env python3
"""End to end: `dualcap | dualcap-aec`, live, against a private sound server whose speakers
leak into its microphone.

The leak is rendered (scripts/lib/echo_room.py): noise in a voice's band, in bursts as
speech comes, plays into the speakers, and at the same moment the microphone's sink plays
what a room returns of it, 50 ms late; after it the near side speaks alone. Noise rather
than speech keeps it short: a canceller learns a room from noise in a second or two.
dualcap's stream goes to the filter through us, so that we keep it and the time each chunk
went in and came out.

The filter must pass the system source's chunks byte for byte and the microphone's samples
one for one, most of them out within 30 ms of going in; take most of the echo out where
only the far side plays, and leave the near side; say where the echo lies as the streams
themselves show it, and not move it far from there; and end with status 0 once dualcap is
stopped.
"""

import argparse
import math
import os
import random
import signal
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import dualcap  # noqa: E402  (readers/python, put on the path by live_capture)
import echo_room  # noqa: E402  (scripts/lib, put on the path by harness)

RATE = harness.RATE
FAR_SECONDS, NEAR_FROM, NEAR_SECONDS = 10.0, 10.5, 2.5
# Where the filter is judged, in seconds from the echo's first sound: after it has had time
# to learn the room, up to the end of the far side; and the near side alone.
ECHO_SPAN = (3.0, FAR_SECONDS - 0.1)
NEAR_SPAN = (NEAR_FROM + 0.1, NEAR_FROM + NEAR_SECONDS - 0.1)
# The filter takes out 20 to 26 dB here, 16 to 26 dB beside two busy loops, and down to 14 dB
# on a machine busier still, where dualcap's two sources wander against each other by a few
# milliseconds while it learns their rates, and the canceller must follow them; a filter
# that does nothing takes out none.
MIN_REDUCTION_DB = 10.0


def bursts(seconds, level, seed):
    """White noise in bursts of 0.15 to 0.6 s with gaps of 0.05 to 0.3 s, at RMS `level`:
    each burst starts sharply, so that its echo's onset shows where the echo lies."""
    rng = random.Random(seed)
    samples = []
    while len(samples) < seconds * RATE:
        samples += [0.0] * int(rng.uniform(0.05, 0.3) * RATE)
        samples += [rng.gauss(0, level) for _ in range(int(rng.uniform(0.15, 0.6) * RATE))]
    return samples[:int(seconds * RATE)]


def scene(folder):
    """The two WAV files played at the same moment: the speakers' and the microphone's."""
    speakers, microphone = (os.path.join(folder, n + ".wav") for n in ("speakers", "microphone"))
    white = os.path.join(folder, "white.wav")
    echo_room.write_wav(white, bursts(FAR_SECONDS, 4000, seed=1) + [0.0] * int(
        (NEAR_FROM + NEAR_SECONDS - FAR_SECONDS) * RATE))
    # A voice's band: above it, where nobody speaks, the two sources' resampling alone
    # would set the limit of what any canceller takes out.
    subprocess.run(["sox", "-D", white, speakers, "sinc", "100-4000"], check=True)
    near = [0.0] * int(NEAR_FROM * RATE) + bursts(NEAR_SECONDS, 3000, seed=2)
    # The echo at half the far side's level, a room's leak into a nearby microphone.
    echo_room.write_wav(microphone, echo_room.mix(near, echo_room.echo(speakers, folder,
                                                                       level=1500)))
    return {"speakers": speakers, "microphone": microphone}


class Pipeline:
    """dualcap whose stream we hand to dualcap-aec chunk by chunk, noting when each chunk of
    either went in and came out: (time, tag, payload)."""

    def __init__(self, args, env):
        self.went_in, self.came_out = [], []
        self.dualcap_stderr = os.path.join(args.work, "dualcap-stderr.txt")
        self.aec_stderr = os.path.join(args.work, "aec-stderr.txt")
        with open(self.dualcap_stderr, "wb") as d, open(self.aec_stderr, "wb") as a:
            self.dualcap = subprocess.Popen([args.exe], env=env, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=d)
            self.aec = subprocess.Popen([args.aec], env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=a)
        self.threads = [threading.Thread(target=self._forward, daemon=True),
                        threading.Thread(target=self._collect, daemon=True)]
        for thread in self.threads:
            thread.start()

    def _forward(self):
        try:
            for chunk in dualcap.chunks(self.dualcap.stdout):
                payload = chunk.samples.tobytes()
                now = time.monotonic()
                self.aec.stdin.write(struct.pack("<BI", chunk.tag, len(payload)) + payload)
                self.aec.stdin.flush()
                self.went_in.append((now, chunk.tag, payload))
        except (BrokenPipeError, dualcap.StreamError):
            pass
        finally:
            try:
                self.aec.stdin.close()
            except BrokenPipeError:
                pass

    def _collect(self):
        try:
            for chunk in dualcap.chunks(self.aec.stdout):
                self.came_out.append((time.monotonic(), chunk.tag, chunk.samples.tobytes()))
        except dualcap.StreamError:
            self.came_out.append((time.monotonic(), None, b""))

    def wait_for_sources(self, timeout):
        deadline = time.monotonic() + timeout
        while {tag for _, tag, _ in list(self.went_in)} != {0, 1}:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def stop(self):
        """Stops dualcap as Ctrl+C does, then ends it; the filter sees the end of its input.
        Returns the filter's status, None if it did not end."""
        self.dualcap.send_signal(signal.SIGINT)
        time.sleep(0.5)
        self.dualcap.terminate()
        self.dualcap.wait()
        try:
            status = self.aec.wait(10)
        except subprocess.TimeoutExpired:
            status = None
            self.aec.kill()
            self.aec.wait()
        for thread in self.threads:
            thread.join(5)
        return status


def samples(chunks, tag):
    joined = b"".join(payload for _, t, payload in chunks if t == tag)
    return struct.unpack(f"<{len(joined) // 2}h", joined)


def delays(went_in, came_out):
    """For each microphone chunk that came out, how long after its last sample went in."""
    times, counts, total = [], [], 0
    for when, tag, payload in went_in:
        if tag == 0:
            total += len(payload) // 2
            times.append(when)
            counts.append(total)
    found, at, total = [], 0, 0
    for when, tag, payload in came_out:
        if tag != 0:
            continue
        total += len(payload) // 2
        while at < len(counts) and counts[at] < total:
            at += 1
        if at < len(counts):
            found.append(when - times[at])
    return found


def energy(signal, start, end):
    return sum(x * x for x in signal[max(start, 0):end]) or 1e-9


def onset(signal, threshold):
    return next((i for i, x in enumerate(signal) if abs(x) > threshold), None)


def true_lag(mic, system):
    """Where the echo of the system source lies in the microphone (mic index minus system
    index), from the streams themselves: the first burst's onset in each gives it within a
    few milliseconds, and a correlation around that, to the sample."""
    s0, m0 = onset(system, 1500), onset(mic, 750)
    if s0 is None or m0 is None:
        return None
    part = range(s0, min(s0 + RATE // 2, len(system)))

    def correlation(lag):
        return sum(system[i] * mic[i + lag] for i in part if 0 <= i + lag < len(mic))

    return max(range(m0 - s0 - 160, m0 - s0 + 161), key=correlation)


def decibels(ratio):
    return 10 * math.log10(ratio)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True, help="dualcap")
    parser.add_argument("--aec", required=True, help="dualcap-aec")
    args = harness.arguments(parser)
    plays = scene(args.work)
    with harness.sound_server(args, mic_tone=0, speaker_tone=0) as server:
        pipeline = Pipeline(args, server.env)
        try:
            if not harness.check(pipeline.wait_for_sources(15), "dualcap delivers both sources"):
                return harness.verdict(f"({args.server})")
            players = [subprocess.Popen(
                ["paplay", "--device=" + device, f"--latency-msec={harness.PLAYER_LATENCY_MS}",
                 wav], env=server.env) for device, wav in plays.items()]
            for player in players:
                player.wait()
            time.sleep(1)
        finally:
            status = pipeline.stop()
    went_in, came_out = pipeline.went_in, pipeline.came_out
    # Both streams stay, for dualcap-split or a second look.
    for name, chunks in (("dualcap.bin", went_in), ("aec.bin", came_out)):
        with open(os.path.join(args.work, name), "wb") as f:
            f.write(b"".join(struct.pack("<BI", t, len(p)) + p for _, t, p in chunks
                             if t is not None))
    with open(pipeline.aec_stderr) as f:
        said = f.read().splitlines()
    print("     dualcap-aec said: " + " | ".join(said))

    harness.check(status == 0, f"the filter ends with status 0 at the end of its input ({status})")
    harness.check(all(tag is not None for _, tag, _ in came_out), "its output is a whole stream")
    harness.check([p for _, t, p in came_out if t == 1] == [p for _, t, p in went_in if t == 1],
                  "the system source's chunks come out byte for byte")
    mic_in, mic_out, system = samples(went_in, 0), samples(came_out, 0), samples(went_in, 1)
    harness.check(len(mic_in) == len(mic_out), f"the microphone's samples come out one for one "
                  f"({len(mic_in)} in, {len(mic_out)} out)")
    late = sorted(delays(went_in, came_out))
    if late:
        # The median, since a busy machine may hold up our own threads that time them.
        median, worst = late[len(late) // 2], late[int(len(late) * 0.95)]
        harness.check(median < 0.03, f"the microphone's chunks come out in time: "
                      f"{1000 * median:.0f} ms after they went in (the median; "
                      f"{1000 * worst:.0f} ms at the 95th percentile)")

    start = onset(mic_in, 750)
    if not harness.check(start is not None, "the microphone carries the echo"):
        return harness.verdict(f"({args.server})")
    echo = [start + int(s * RATE) for s in ECHO_SPAN]
    near = [start + int(s * RATE) for s in NEAR_SPAN]
    reduction = decibels(energy(mic_in, *echo) / energy(mic_out, *echo))
    harness.check(reduction >= MIN_REDUCTION_DB,
                  f"where only the far side plays, the echo is {reduction:.1f} dB down "
                  f"(at least {MIN_REDUCTION_DB:g})")
    kept = decibels(energy(mic_out, *near) / energy(mic_in, *near))
    harness.check(abs(kept) < 3, f"the near side alone comes through ({kept:+.1f} dB)")

    lag = true_lag(mic_in, system)
    found = [line for line in said if line.startswith("dualcap-aec: echo found at ")]
    reported = float(found[0].split()[4]) if len(found) == 1 else None
    shown = None if lag is None else 1000 * lag / RATE
    harness.check(shown is not None and reported is not None and abs(reported - shown) <= 5,
                  f"it says once where the echo lies: {reported} ms; the streams show "
                  f"{shown} ms")
    # The two sources wander against each other by up to about 15 ms on a busy machine;
    # nothing here moves the echo further than that.
    moved = [float(line.split()[4]) for line in said
             if line.startswith("dualcap-aec: echo moved to ")]
    harness.check(shown is not None and all(abs(m - shown) <= 30 for m in moved),
                  f"and where it moves it, not far from there ({moved} ms)")
    return harness.verdict(f"({args.server})")


if __name__ == "__main__":
    sys.exit(main())
