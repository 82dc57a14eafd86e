"""Speakers that leak into a microphone, rendered rather than acoustic: for the demo and the
tests of dualcap-aec.

A private server's devices are virtual, so nothing goes from its speakers into its
microphone by itself. We play the far side into the speakers and, at the same moment, into
the microphone's sink what a room would return of it (the far side convolved with a
synthetic impulse response, a little late) mixed with the near side. The lag the filter then
finds is that delay plus the skew between the two playbacks' starts and between the two
sources' starts, which nothing here controls.

The convolution is sox's (its fir effect), so that this needs no more than sox and the
standard library.
"""

import array
import math
import os
import random
import subprocess
import wave

RATE = 16000


def room_response(rt60=0.3, seed=1):
    """A room's impulse response at RATE: the direct path, then a diffuse tail of noise whose
    level falls by 60 dB in `rt60` seconds. Of unit energy."""
    rng = random.Random(seed)
    response = [0.05 * rng.gauss(0, 1) * 10 ** (-3 * n / (rt60 * RATE))
                for n in range(int(rt60 * RATE))]
    response[0] = 1.0
    energy = math.sqrt(sum(x * x for x in response))
    return [x / energy for x in response]


def read_wav(path):
    """The samples of a 16 kHz mono 16-bit WAV file."""
    with wave.open(path, "rb") as wav:
        if (wav.getframerate(), wav.getnchannels(), wav.getsampwidth()) != (RATE, 1, 2):
            raise ValueError(f"{path}: not 16 kHz mono 16-bit")
        samples = array.array("h")
        samples.frombytes(wav.readframes(wav.getnframes()))
    return samples


def write_wav(path, samples):
    """Writes samples as a 16 kHz mono 16-bit WAV file, scaled down as a whole if they would
    clip; returns that scale."""
    scale = min(1.0, 32000 / max(max(map(abs, samples), default=0), 1))
    with wave.open(path, "wb") as wav:
        wav.setnchannels(1)
        wav.setsampwidth(2)
        wav.setframerate(RATE)
        wav.writeframes(array.array("h", (round(x * scale) for x in samples)).tobytes())
    return scale


def rms(samples):
    """Root mean square over the samples that are not near silence: a voice's level, not
    its pauses'."""
    floor = 0.01 * max(map(abs, samples), default=0)
    loud = [x for x in samples if abs(x) > floor]
    return math.sqrt(sum(x * x for x in loud) / len(loud)) if loud else 0.0


def echo(far_wav, folder, delay=0.05, rt60=0.3, level=None):
    """What the microphone hears of the far side (a WAV file): through the room, `delay`
    seconds late, at RMS `level` (default: the far side's own); as long as the far side plus
    the delay and the room's tail. `folder` takes the filter's coefficients."""
    # sox takes a filter as linear-phase and advances its output by half its length: as many
    # leading zeros again keep ours causal.
    taps = [0.0] * int(delay * RATE) + room_response(rt60)
    coefficients = os.path.join(folder, "room.txt")
    with open(coefficients, "w") as f:
        # Half scale, and float output, so that nothing clips on the way.
        f.write("\n".join(f"{0.5 * x:.9g}" for x in [0.0] * (len(taps) - 1) + taps))
    raw = subprocess.run(["sox", "-D", far_wav, "-t", "raw", "-e", "floating-point", "-b", "32",
                          "-", "pad", "0", str(delay + rt60), "fir", coefficients],
                         check=True, stdout=subprocess.PIPE).stdout
    heard = array.array("f")
    heard.frombytes(raw)
    gain = (level or rms(read_wav(far_wav))) / max(rms(heard), 1e-9)
    return [x * gain for x in heard]


def mix(*signals):
    """The sum of the signals, each from the start, as long as the longest."""
    total = [0.0] * max(len(s) for s in signals)
    for s in signals:
        for i, x in enumerate(s):
            total[i] += x
    return total
