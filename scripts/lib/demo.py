#!/usr/bin/env python3
"""The demo: dualcap captures a few seconds, dualcap-split splits the stream, a speech
recogniser (pocketsphinx) says what it heard in each source, and sox draws a spectrogram of
each.

With no sound server reachable, it brings its own: a private PulseAudio server whose
speakers and microphone are virtual, with a recorded voice played into each at the same
time (two public-domain LibriVox readings that Debian ships for pocketsphinx's own tests),
so that what was played can be set beside what was recognised. With a real server (a
desktop), it captures the real microphone and playback instead.

Then the echo scene: the private server's speakers leak into its microphone, and the
recogniser says what it heard in the microphone without and with dualcap-aec. On a desktop,
dualcap-aec runs over the capture of the real devices instead, whose speakers may well leak.
"""

import argparse
import os
import signal
import subprocess
import time

import echo_room
from live_capture import Capture
from sound_server import PulseServer

RECORDINGS = "/usr/share/pocketsphinx/test/data/librivox"
# Which reading goes into which device: two different sentences of similar length.
PLAYED = {
    "system": "sense_and_sensibility_01_austen_64kb-0920",
    "mic": "sense_and_sensibility_01_austen_64kb-0870",
}
# In the echo scene the near voice begins this many seconds after the far one, as an answer
# in a call would, and the two then talk over each other for 3 s: a canceller learns the
# room from the far side speaking alone, which no call is without.
ANSWER_AFTER = 3.0


def played_words():
    """What each reading says, from the transcription that comes with them."""
    words = {}
    with open(os.path.join(RECORDINGS, "transcription")) as f:
        for line in f:
            text, _, recording = line.strip().rpartition(" (")
            words[recording.rstrip(")")] = text.replace("<s>", "").replace("</s>", "").strip()
    return {name: words[recording] for name, recording in PLAYED.items()}


def recognise(wav):
    """What pocketsphinx heard in a 16 kHz mono WAV file, with its US English model."""
    result = subprocess.run(["pocketsphinx_continuous", "-infile", wav], check=True,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return " ".join(result.stdout.split())


def real_server_reachable():
    return subprocess.run(["pactl", "info"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def capture_with_own_server(args, folder, plays):
    """dualcap on a private server of its own while each WAV file of `plays` ({device: file})
    plays into its device, all from the same moment."""
    with PulseServer(os.path.join(folder, "pulse"), mic_tone=0, speaker_tone=0) as server:
        capture = Capture([args.dualcap], server.env, os.path.join(folder, "dualcap-stderr.txt"))
        # A monitor may take a second or two to deliver its first data.
        capture.wait_for(0, 10) and capture.wait_for(1, 10)
        time.sleep(1)
        players = [subprocess.Popen(["paplay", "--device=" + device, wav], env=server.env)
                   for device, wav in plays.items()]
        for player in players:
            player.wait()
        time.sleep(1.5)
        capture.signal(signal.SIGINT)
        time.sleep(0.5)
        capture.end()
    return capture


def echo_scene(args):
    """The far voice plays into the speakers while the near one speaks into the microphone,
    which also hears the far voice as a room returns it. The leak is rendered, not acoustic:
    the virtual devices have no air between them, so the microphone's sink plays the near
    voice mixed with the far one convolved with a synthetic room (RT60 0.3 s), 50 ms late and
    at the near voice's level. Returns the stream dualcap wrote."""
    folder = os.path.join(args.work, "echo")
    os.makedirs(folder, exist_ok=True)
    far = os.path.join(RECORDINGS, PLAYED["system"] + ".wav")
    near = echo_room.read_wav(os.path.join(RECORDINGS, PLAYED["mic"] + ".wav"))
    leaked = os.path.join(folder, "leaked.wav")
    answer = [0] * int(ANSWER_AFTER * echo_room.RATE) + list(near)
    echo_room.write_wav(leaked, echo_room.mix(
        answer, echo_room.echo(far, folder, level=echo_room.rms(near))))
    capture = capture_with_own_server(args, folder, {"speakers": far, "microphone": leaked})
    print("dualcap said: " + " | ".join(capture.stderr_lines()))
    stream = os.path.join(folder, "capture.bin")
    with open(stream, "wb") as out:
        out.write(capture.raw)
    return stream


def without_and_with_aec(args, stream, played):
    """What the recogniser heard in the microphone of `stream`, without and with dualcap-aec
    run over it, beside what was played into each device, if we know."""
    folder = os.path.dirname(stream)
    cancelled = os.path.join(folder, "cancelled.bin")
    with open(cancelled, "wb") as out:
        result = subprocess.run([args.aec, stream], stdout=out, stderr=subprocess.PIPE,
                                text=True, check=True)
    print("dualcap-aec said: " + " | ".join(result.stderr.splitlines()))
    lines = [(f"{name} played", words) for name, words in (played or {}).items()]
    for name, path in (("without", stream), ("with", cancelled)):
        split = os.path.join(folder, name)
        subprocess.run([args.split, "-o", split, path], check=True, stdout=subprocess.DEVNULL)
        lines.append((f"{name} dualcap-aec", recognise(os.path.join(split, "mic.wav"))))
    print()
    for label, words in lines:
        print(f"{label:>19}: {words}")


def capture_real_devices(args):
    print(f"a sound server is running: capturing the real microphone and playback "
          f"for {args.seconds:g} s, speak or play something")
    capture = Capture([args.dualcap], dict(os.environ), args.stderr)
    time.sleep(args.seconds)
    capture.signal(signal.SIGINT)
    time.sleep(0.5)
    capture.end()
    return capture


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dualcap", required=True)
    parser.add_argument("--split", required=True)
    parser.add_argument("--aec", required=True)
    parser.add_argument("--work", default="build/demo")
    parser.add_argument("--seconds", type=float, default=5)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    args.stderr = os.path.join(args.work, "dualcap-stderr.txt")

    played = None
    if real_server_reachable():
        capture = capture_real_devices(args)
    else:
        print("no sound server reachable: starting a private one with virtual speakers and a "
              "virtual microphone, and playing a recorded voice into each at the same time")
        capture = capture_with_own_server(args, args.work, {
            device: os.path.join(RECORDINGS, PLAYED[name] + ".wav")
            for name, device in (("system", "speakers"), ("mic", "microphone"))})
        played = played_words()
    print("dualcap said: " + " | ".join(capture.stderr_lines()))

    stream = os.path.join(args.work, "capture.bin")
    with open(stream, "wb") as out:
        out.write(capture.raw)
    subprocess.run([args.split, "-o", args.work, stream], check=True)
    for name in ("mic", "system"):
        wav = os.path.join(args.work, name + ".wav")
        png = os.path.join(args.work, name + ".png")
        subprocess.run(["sox", wav, "-n", "spectrogram", "-t", f"dualcap: {name}", "-o", png],
                       check=True)
        print(f"{name:>6}: {wav}  {png}")
    print()
    for name in ("system", "mic"):
        heard = recognise(os.path.join(args.work, name + ".wav"))
        if played:
            print(f"{name:>6}     played: {played[name]}")
        print(f"{'' if played else name:>6} recognised: {heard}")

    print()
    if played:
        print(f"the echo scene: the speakers leak into the microphone (rendered: the far voice "
              f"through a room, 50 ms late, at the near voice's level); the near voice answers "
              f"{ANSWER_AFTER:g} s into the far one")
        without_and_with_aec(args, echo_scene(args), played)
    else:
        print("what was recognised in the microphone without and with dualcap-aec, which "
              "takes out what it hears of the speakers")
        without_and_with_aec(args, stream, None)


if __name__ == "__main__":
    main()
