"""The echo canceller's test set: scenes of a far voice played into a room whose microphone
also hears a near voice, written as the dualcap stream that capturing them live would give,
with what is known about each (the true lag, where the echo and the near voice lie).

The near voice is the LibriVox reader that pocketsphinx's test data ships; the far voice is
espeak-ng reading a known text, one sentence at a time so that we know when each is said.
The rooms are synthetic: a direct path after the acoustic delay, a few early reflections
and a tail of exponentially decaying noise. Each room also has its own start offset between
the two sources and its own capture packets, as the platforms deliver them.
"""

import hashlib
import os
import re
import struct
import subprocess
import wave

import numpy as np

RATE = 16000
LIBRIVOX = "/usr/share/pocketsphinx/test/data/librivox"
# The voice and pace that pocketsphinx recognises best of espeak-ng's English ones (a word
# error rate of about 0.25 on this text); the text is everyday words, so that its language
# model knows them.
FAR_VOICE = ["-v", "en-us+edward2", "-s", "165", "-p", "35"]
FAR_TEXT = (
    "The weather report said that it would rain in the morning and clear up by the afternoon. "
    "We decided to take the train to the city and walk along the river. "
    "There were many people in the park, and a man was selling fresh bread near the bridge. "
    "After lunch we visited the old library, where the children were reading books about "
    "animals and ships. "
    "My brother works at a small farm near the lake. "
    "Every morning he feeds the horses and checks the water in the field. "
    "In the summer the days are long and the family often eats outside under the trees.")

# Levels in dBFS of the active speech (pauses left out): the near voice where a headset or
# laptop microphone puts a talker; the far one as played, its peaks 3 dB below full scale.
# The echo is brought to the near voice's level (double talk at 0 dB). The microphone's own
# noise is low enough (about 33 dB below the echo) that it does not cap the echo loss that
# can be measured below the target.
NEAR_LEVEL, FAR_LEVEL, NOISE_LEVEL = -26.0, -24.0, -60.0
LEAD = 1.0        # s from the later source's start to the far voice's first sound
NEAR_AFTER = 4.0  # s of far side alone in the microphone before the near voice starts
TAIL = 1.0        # s of capture after everything has been said
PAUSE = 0.3       # s between sentences or readings

# offset: how much later the microphone starts capturing than the system source, in s;
# delay: the acoustic path from loudspeaker to microphone, in ms; drr: the direct path's
# energy over the room's, in dB; packets: how each source's capture arrives.
ROOMS = {
    "desk": dict(rt60=0.2, delay=10, drr=10, offset=2.0, packets="windows"),
    "office": dict(rt60=0.3, delay=60, drr=4, offset=-2.0, packets="pipewire"),
    "lounge": dict(rt60=0.5, delay=300, drr=0, offset=0.7, packets="pulse"),
    "hall": dict(rt60=0.4, delay=150, drr=2, offset=-0.35, packets="mixed"),
}
# far: the far side alone; near: the near side alone (the system source plays silence);
# double: the far side throughout, the near voice from NEAR_AFTER s into its echo.
KINDS = ("far", "near", "double")


def words(text):
    """A transcript as the recogniser's words: lower case, no punctuation."""
    return re.sub(r"[^a-z' ]", " ", text.lower()).split()


def read_wav(path):
    with wave.open(path, "rb") as wav:
        if (wav.getframerate(), wav.getnchannels(), wav.getsampwidth()) != (RATE, 1, 2):
            raise ValueError(f"{path}: not 16 kHz mono 16-bit")
        return np.frombuffer(wav.readframes(wav.getnframes()), "<i2").astype(np.float64)


def write_wav(path, samples):
    with wave.open(path, "wb") as wav:
        wav.setnchannels(1)
        wav.setsampwidth(2)
        wav.setframerate(RATE)
        wav.writeframes(to_s16(samples).tobytes())


def to_s16(samples):
    return np.clip(np.round(samples), -32768, 32767).astype("<i2")


def active_level(x):
    """dBFS of the 10 ms frames within 40 dB of the loudest: a voice's level without its
    pauses (close to ITU-T P.56's active level, and plenty to compare voices by)."""
    frames = x[:len(x) // 160 * 160].reshape(-1, 160)
    power = np.mean(frames ** 2, axis=1)
    loud = power[power > power.max() * 1e-4]
    return 10 * np.log10(np.mean(loud) / 32768.0 ** 2)


def at_level(x, level):
    return x * 10 ** ((level - active_level(x)) / 20)


def silence(seconds):
    return np.zeros(round(seconds * RATE))


class Voice:
    """A voice's samples, what it says, and when each of its words is said (each sentence's
    words spread evenly over it: enough to count the words said after a moment)."""

    def __init__(self, parts):
        pieces, self.words, self.word_times, t = [], [], [], 0.0
        for samples, text in parts:
            said = words(text)
            length = len(samples) / RATE
            self.words += said
            self.word_times += [t + (i + 0.5) * length / len(said) for i in range(len(said))]
            pieces += [samples, silence(PAUSE)]
            t += length + PAUSE
        self.samples = np.concatenate(pieces[:-1])

    @property
    def seconds(self):
        return len(self.samples) / RATE


def near_voice():
    """The five LibriVox readings one after the other."""
    with open(os.path.join(LIBRIVOX, "transcription")) as f:
        lines = [line.strip().rpartition(" (") for line in f if line.strip()]
    parts = [(read_wav(os.path.join(LIBRIVOX, name.rstrip(")") + ".wav")),
              text.replace("<s>", "").replace("</s>", ""))
             for text, _, name in lines]
    voice = Voice(parts)
    voice.samples = at_level(voice.samples, NEAR_LEVEL)
    return voice


def far_voice(folder):
    """espeak-ng reading FAR_TEXT sentence by sentence, at 16 kHz; rendered into `folder`
    once."""
    os.makedirs(folder, exist_ok=True)
    parts = []
    for i, sentence in enumerate(re.findall(r"[^.]+\.", FAR_TEXT)):
        # Without dither, which sox adds at random: the recogniser's figures move with it.
        resample = ["sox", "-D", "-t", "wav", "-", "-r", str(RATE), "-b", "16"]
        key = hashlib.sha256(repr((FAR_VOICE, resample, sentence)).encode()).hexdigest()[:12]
        path = os.path.join(folder, f"far-{i:02}-{key}.wav")
        if not os.path.exists(path):
            spoken = subprocess.run(["espeak-ng", *FAR_VOICE, "--stdout", sentence.strip()],
                                    check=True, stdout=subprocess.PIPE).stdout
            subprocess.run([*resample, path], input=spoken, check=True)
        parts.append((read_wav(path), sentence))
    voice = Voice(parts)
    voice.samples = at_level(voice.samples, FAR_LEVEL)
    return voice


def room_response(rt60, delay_ms, drr, seed):
    """The loudspeaker-to-microphone impulse response: the direct path (the largest tap, of
    1) after the delay, four early reflections within 12 ms of it, then noise that decays by
    60 dB in rt60 seconds; all but the direct path together `drr` dB below it."""
    rng = np.random.default_rng(seed)
    direct = round(delay_ms * RATE / 1000)
    room = np.zeros(round(rt60 * RATE))
    t = np.arange(len(room)) / RATE
    start = round(0.002 * RATE)
    room[start:] = rng.standard_normal(len(room) - start) * 10 ** (-3 * t[start:] / rt60)
    room /= np.sqrt(np.sum(room ** 2))
    # The reflections carry about as much as the diffuse tail.
    for at in rng.integers(round(0.0015 * RATE), round(0.012 * RATE), 4):
        room[at] += rng.choice([-1, 1]) * rng.uniform(0.4, 0.6)
    room *= 10 ** (-drr / 20) / np.sqrt(np.sum(room ** 2))
    response = np.concatenate([np.zeros(direct), [1.0], room[1:]])
    assert np.argmax(np.abs(response)) == direct
    return response


def pink_noise(n, level, seed):
    """Noise whose power falls 3 dB an octave, as a microphone's and its room's tends to."""
    rng = np.random.default_rng(seed)
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1 / RATE)
    spectrum /= np.sqrt(np.maximum(f, 20.0))
    noise = np.fft.irfft(spectrum, n)
    return noise * 32768 * 10 ** (level / 20) / np.sqrt(np.mean(noise ** 2))


def convolve(x, h):
    n = len(x) + len(h) - 1
    size = 1 << (n - 1).bit_length()
    return np.fft.irfft(np.fft.rfft(x, size) * np.fft.rfft(h, size), size)[:n]


def packet_sizes(kind, total, rng):
    """How one source's capture arrives, in samples a packet: 10 ms on Windows; PipeWire's
    fragment of 512 frames at 48 kHz (10.7 ms, 170 or 171 samples); PulseAudio's fragments
    of any size from 4 to 50 ms."""
    if kind == "windows":
        return [160] * (total // 160) + ([total % 160] if total % 160 else [])
    sizes, done = [], 0
    while done < total:
        if kind == "pipewire":
            size = (len(sizes) + 1) * 512 // 3 - len(sizes) * 512 // 3
        else:
            size = int(rng.integers(64, 800))
        sizes.append(min(size, total - done))
        done += sizes[-1]
    return sizes


def interleave(sources, rng):
    """The stream: each source's packets as chunks, in the order their captures would
    deliver them. `sources` is [(tag, samples, start time, packet kind)]; a packet is
    delivered when its last sample has been captured, a few milliseconds late, never before
    the source's previous packet."""
    packets = []
    for tag, samples, start, kind in sources:
        data = to_s16(samples).tobytes()
        jitter = 0.02 if kind == "pulse" else 0.003
        done, last = 0, -1.0
        for size in packet_sizes(kind, len(samples), rng):
            done += size
            last = max(last, start + done / RATE + rng.uniform(0, jitter))
            packets.append((last, tag, data[2 * (done - size):2 * done]))
    packets.sort(key=lambda p: (p[0], p[1]))
    return b"".join(struct.pack("<BI", tag, len(p)) + p for _, tag, p in packets)


class Scene:
    """One scene of one room: its stream and what is known about it. Times are the
    microphone's (seconds from its first sample) unless said otherwise."""

    def __init__(self, room_name, kind, far, near):
        room = ROOMS[room_name]
        self.name, self.kind, self.room = f"{room_name}-{kind}", kind, dict(room)
        seed = list(ROOMS).index(room_name)
        rng = np.random.default_rng(100 + 10 * seed + KINDS.index(kind))
        offset, delay = room["offset"], room["delay"] / 1000
        system_start, mic_start = max(0.0, -offset), max(0.0, offset)
        far_start = max(system_start, mic_start) + LEAD
        self.echo_onset = far_start - mic_start + delay
        self.near_onset = self.echo_onset + NEAR_AFTER
        end = max(far_start + far.seconds + delay + room["rt60"],
                  mic_start + self.near_onset + near.seconds) + TAIL
        self.echo_end = far_start + far.seconds + delay + room["rt60"] - mic_start
        self.near_end = self.near_onset + near.seconds
        # The true lag: the microphone's sample that holds the direct path's echo of system
        # sample s is s + lag.
        self.true_lag_ms = round(1000 * (delay - offset), 4)

        system = np.zeros(round((end - system_start) * RATE))
        mic_length = round((end - mic_start) * RATE)
        self.far_words, self.far_word_times = [], []
        if kind != "near":
            at = round((far_start - system_start) * RATE)
            system[at:at + len(far.samples)] = far.samples
            self.far_words = far.words
            self.far_word_times = [self.echo_onset + t for t in far.word_times]
        system = to_s16(system).astype(np.float64)  # what the stream carries is what echoes
        response = room_response(room["rt60"], room["delay"], room["drr"], seed)
        heard = convolve(system, response)
        # The microphone's sample n is the system's sample n + offset: line them up.
        shift = round(offset * RATE)
        self.echo = np.zeros(mic_length)
        lo, hi = max(0, -shift), min(mic_length, len(heard) - shift)
        self.echo[lo:hi] = heard[lo + shift:hi + shift]
        self.echo_gain = 10 ** ((NEAR_LEVEL - active_level(
            convolve(far.samples, response))) / 20)
        self.echo *= self.echo_gain
        self.near = np.zeros(mic_length)
        self.near_words = []
        if kind != "far":
            at = round(self.near_onset * RATE)
            self.near[at:at + len(near.samples)] = near.samples
            self.near_words = near.words
        self.noise = pink_noise(mic_length, NOISE_LEVEL, 200 + seed)
        self.mic = to_s16(self.echo + self.near + self.noise)
        self.system = to_s16(system)
        sources = [(1, system, system_start, room["packets"]),
                   (0, self.mic.astype(np.float64), mic_start, room["packets"])]
        if room["packets"] == "mixed":
            sources = [(1, system, system_start, "pipewire"),
                       (0, self.mic.astype(np.float64), mic_start, "windows")]
        self.stream = interleave(sources, rng)

    def truth(self):
        """What a tuner needs to know of the scene, for --write-scene."""
        def at(seconds, kinds):
            return round(seconds, 4) if self.kind in kinds else None

        return {
            "scene": self.name, "kind": self.kind, **self.room,
            "offset_meaning": "s that the microphone starts capturing after the system source",
            "true_lag_ms": self.true_lag_ms,
            "lag_meaning": "mic sample index holding the direct path's echo of system "
                           "sample s, minus s",
            "echo_onset_s": at(self.echo_onset, ("far", "double")),
            "echo_end_s": at(self.echo_end, ("far", "double")),
            "near_onset_s": at(self.near_onset, ("near", "double")),
            "near_end_s": at(self.near_end, ("near", "double")),
            "times": "s of the microphone's samples",
            "mic_samples": len(self.mic), "system_samples": len(self.system),
            "levels_dbfs": {"near": NEAR_LEVEL, "echo": NEAR_LEVEL, "far_played": FAR_LEVEL,
                            "mic_noise": NOISE_LEVEL},
            "far_words": " ".join(self.far_words), "near_words": " ".join(self.near_words),
        }


def scene_names():
    return [f"{room}-{kind}" for room in ROOMS for kind in KINDS]


def make_scene(name, far, near):
    room, _, kind = name.rpartition("-")
    if room not in ROOMS or kind not in KINDS:
        raise ValueError(f"no scene {name!r}; there are: {', '.join(scene_names())}")
    return Scene(room, kind, far, near)
