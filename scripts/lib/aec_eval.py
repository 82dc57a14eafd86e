#!/usr/bin/env python3
"""How well echo cancellers over the dualcap stream do their job, measured on the scenes of
aec_scenes.py: each back end (an executable that reads a dualcap stream from the file named
and writes the filtered stream on its standard output, as dualcap-aec does) runs over each
scene's stream, and a speech recogniser (pocketsphinx) says what it hears in the microphone
before and after.

Prints one column for the raw microphone and one for each back end; the figures are
aggregated over the rooms. Echo words are what the recogniser hears in the far-only scene's
output, per 100 words the far side said; the echo loss (ERLE) is the echo's energy in over
the output's, from 2 s after the echo's first sound to its end; the near voice's word error
rates are taken on the stretch around it; the lag is the back end's first "echo found at",
against the scene's direct path. A back end that does not keep the stream (the system source's
chunks byte for byte, the microphone's sample count) is reported loudly and makes the exit
status 1.

With --write-scene NAME OUT, writes one scene's stream to OUT and what is known about it
(its true lag first) to OUT.json, and the echo alone, as the microphone hears it, to
OUT.echo.wav.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import resource
import struct
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import aec_scenes
from aec_scenes import RATE

# When a back end is judged, in seconds from the echo's first sound in the microphone: its
# echo loss once it has had time to learn the room, and its echo words once it had time to
# find the lag.
ERLE_FROM, WORDS_FROM, LOCK_WITHIN = 2.0, 3.0, 3.0
LAG_TOLERANCE_MS = 2.0
LOCK_LINE = re.compile(r"dualcap-aec: echo (found at|moved to) (-?[\d.]+) ms, after ([\d.]+) s "
                       r"of the mic")


def parse_stream(data):
    """The chunks of a stream as (tag, the chunk's bytes, header included); raises ValueError
    on anything dualcap does not write, a chunk cut short included."""
    chunks, at = [], 0
    while at < len(data):
        if at + 5 > len(data):
            raise ValueError(f"a header cut short at byte {at}")
        tag, length = struct.unpack_from("<BI", data, at)
        if tag > 1 or length == 0 or length % 2:
            raise ValueError(f"a corrupt header at byte {at}: tag {tag}, length {length}")
        if at + 5 + length > len(data):
            raise ValueError(f"a chunk cut short at byte {at}")
        chunks.append((tag, data[at:at + 5 + length]))
        at += 5 + length
    return chunks


def mic_samples(chunks):
    return np.frombuffer(b"".join(c[5:] for tag, c in chunks if tag == 0), "<i2")


def kept_stream(scene, output):
    """The microphone that a back end wrote, and what it broke of the stream. A microphone
    of the wrong length is cut or padded with silence to the right one, and an output that
    is no stream at all counts as silence, so that the figures can still be had."""
    try:
        out = parse_stream(output)
    except ValueError as error:
        return np.zeros(len(scene.mic), np.int16), [f"not a dualcap stream: {error}"]
    problems = []
    system_in = [c for tag, c in parse_stream(scene.stream) if tag == 1]
    system_out = [c for tag, c in out if tag == 1]
    if system_in != system_out:
        same = next((i for i, (a, b) in enumerate(zip(system_in, system_out)) if a != b),
                    min(len(system_in), len(system_out)))
        problems.append(f"system chunks changed: {len(system_out)} out of {len(system_in)} in, "
                        f"the first difference at chunk {same}")
    mic = mic_samples(out)
    if len(mic) != len(scene.mic):
        problems.append(f"mic samples: {len(mic)} out of {len(scene.mic)} in")
        fitted = np.zeros(len(scene.mic), np.int16)
        fitted[:min(len(mic), len(fitted))] = mic[:len(fitted)]
        mic = fitted
    return mic, problems


class Run:
    """One back end over one scene: the microphone it wrote, what it said, its CPU time."""

    def __init__(self, exe, scene, stream, folder):
        out_path = os.path.join(folder, scene.name + ".bin")
        err_path = os.path.join(folder, scene.name + ".err")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            process = subprocess.Popen([exe, os.path.abspath(stream)], stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=err)
            # A filter over a file ends with it, in well under its length.
            watchdog = threading.Timer(len(scene.mic) / RATE, process.kill)
            watchdog.start()
            _, status, usage = os.wait4(process.pid, 0)
            watchdog.cancel()
        process.returncode = os.waitstatus_to_exitcode(status)
        self.cpu = usage.ru_utime + usage.ru_stime
        self.problems = []
        if process.returncode:
            self.problems.append(f"exit status {process.returncode}"
                                 + (" (killed after running as long as the scene lasts)"
                                    if process.returncode == -9 else ""))
        with open(out_path, "rb") as f:
            self.mic, problems = kept_stream(scene, f.read())
        self.problems += problems
        with open(err_path, errors="replace") as f:
            self.said = f.read().splitlines()
        self.locks = [(m[1] == "found at", float(m[2]), float(m[3]))
                      for m in map(LOCK_LINE.search, self.said) if m]


class Recogniser:
    """pocketsphinx's words, each with the second it starts, for many recordings at once,
    a few at a time; what it once heard in a recording is kept in `folder` by the
    recording's hash, so that a second evaluation only recognises what changed."""

    def __init__(self, folder, jobs):
        self.folder, self.jobs, self.pending, self.recognised = folder, jobs, {}, 0
        os.makedirs(folder, exist_ok=True)

    def want(self, samples):
        """A key under which `heard` will give what was recognised in the samples."""
        data = aec_scenes.to_s16(samples).tobytes()
        key = hashlib.sha256(data).hexdigest()[:24]
        if not os.path.exists(self._path(key)):
            self.pending[key] = data
        return key

    def run(self):
        with concurrent.futures.ThreadPoolExecutor(self.jobs) as pool:
            list(pool.map(self._recognise, self.pending.items()))
        self.recognised += len(self.pending)
        self.pending = {}

    def heard(self, key, since=0.0):
        """The words heard in a recording (those that start `since` seconds or later)."""
        with open(self._path(key)) as f:
            timed = [(w, float(t)) for w, t in (line.split() for line in f)]
        return [w for w, t in timed if t >= since]

    def _path(self, key):
        return os.path.join(self.folder, key + ".txt")

    def _recognise(self, item):
        key, data = item
        with tempfile.NamedTemporaryFile(suffix=".wav", dir=self.folder) as wav:
            aec_scenes.write_wav(wav.name, np.frombuffer(data, "<i2"))
            out = subprocess.run(["pocketsphinx_continuous", "-infile", wav.name, "-time", "yes",
                                  "-logfn", os.devnull], check=True, stdout=subprocess.PIPE,
                                 stdin=subprocess.DEVNULL, text=True).stdout
        # Each utterance is its words as a line, then a line per word: word, start, end and
        # its probability; fillers and silences in brackets, alternative pronunciations
        # numbered in parentheses.
        lines = []
        for fields in map(str.split, out.splitlines()):
            if len(fields) == 4 and re.fullmatch(r"[\d.]+", fields[1]) \
                    and not fields[0].startswith(("<", "[", "+")):
                lines.append(f"{re.sub(r'[(][0-9]+[)]$', '', fields[0])} {fields[1]}\n")
        with open(self._path(key) + ".tmp", "w") as f:
            f.writelines(lines)
        os.replace(self._path(key) + ".tmp", self._path(key))


def errors(reference, heard):
    """Word-level edit distance."""
    row = list(range(len(heard) + 1))
    for i, word in enumerate(reference, 1):
        diagonal, row[0] = row[0], i
        for j, other in enumerate(heard, 1):
            diagonal, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1,
                                           diagonal + (word != other))
    return row[-1]


def near_span(scene):
    """The samples around the near voice: it alone is what the recogniser is judged on."""
    return slice(round((scene.near_onset - 0.3) * RATE),
                 min(len(scene.mic), round((scene.near_end + 0.5) * RATE)))


def time_shift_ms(original, shifted):
    """By how much `shifted` lies later than `original`, within 50 ms either way."""
    a, b = original.astype(np.float64), shifted.astype(np.float64)
    size = 1 << (2 * len(a) - 1).bit_length()
    correlation = np.fft.irfft(np.fft.rfft(b, size) * np.conj(np.fft.rfft(a, size)), size)
    reach = RATE // 20
    lags = np.r_[0:reach + 1, -reach:0]
    return 1000 * lags[np.argmax(correlation[lags])] / RATE


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def energy(x):
    return float(np.sum(np.asarray(x, np.float64) ** 2)) + 1e-9


class Column:
    """The figures of one column (the raw microphone or a back end) over all scenes."""

    def __init__(self, name, scenes, mics, runs, recogniser):
        self.name, self.scenes, self.mics, self.runs = name, scenes, mics, runs
        self.keys = {}
        for scene in scenes:
            mic = mics[scene.name]
            self.keys[scene.name] = recogniser.want(
                mic if scene.kind == "far" else mic[near_span(scene)])

    def figures(self, recogniser):
        per_scene, totals = {}, {}

        def add(measure, *values):
            totals[measure] = [a + b for a, b in zip(totals.get(measure, [0] * len(values)),
                                                      values)]

        for scene in self.scenes:
            mic, key = self.mics[scene.name], self.keys[scene.name]
            mic_in = scene.mic.astype(np.float64)
            row = per_scene[scene.name] = {}
            if scene.kind == "far":
                late = scene.echo_onset + WORDS_FROM
                heard, heard_late = recogniser.heard(key), recogniser.heard(key, since=late)
                said_late = sum(t >= late for t in scene.far_word_times)
                add("echo words", len(heard), len(scene.far_words))
                add("echo words late", len(heard_late), said_late)
                window = slice(round((scene.echo_onset + ERLE_FROM) * RATE),
                               round(scene.echo_end * RATE))
                erle = 10 * np.log10(energy(scene.echo[window]) / energy(mic[window]))
                totals.setdefault("erle", []).append(erle)
                row.update(words=len(heard), words_late=len(heard_late),
                           erle=round(float(erle), 1))
            else:
                wrong = errors(scene.near_words, recogniser.heard(key))
                row["wer"] = round(wrong / len(scene.near_words), 3)
                add("wer " + scene.kind, wrong, len(scene.near_words))
            if scene.kind == "near":
                span = near_span(scene)
                level = 10 * np.log10(energy(mic[span]) / energy(mic_in[span]))
                shift = time_shift_ms(scene.mic[span], mic[span])
                totals.setdefault("level", []).append(level)
                totals.setdefault("shift", []).append(shift)
                row.update(level=round(float(level), 2), shift_ms=shift)
            run = self.runs.get(scene.name)
            if run:
                row["problems"] = run.problems
                row["said"] = [line for line in run.said if "dualcap-aec" in line][:4]
                found = [lock for lock in run.locks if lock[0]]
                if scene.kind == "near":
                    totals.setdefault("false locks", []).append(bool(found))
                elif found:
                    _, lag, at = found[0]
                    totals.setdefault("locks", []).append(
                        (at - scene.echo_onset, lag - scene.true_lag_ms, run.locks[-1][1]
                         - scene.true_lag_ms))
                    row.update(lag_ms=lag, true_lag_ms=scene.true_lag_ms,
                               after_echo_s=round(at - scene.echo_onset, 2))
                else:
                    totals.setdefault("locks", []).append(None)
                    row.update(lag_ms=None, true_lag_ms=scene.true_lag_ms)
        self.per_scene, self.totals = per_scene, totals
        self.cpu = sum(r.cpu for r in self.runs.values())
        self.problems = [f"{name}: {p}" for name, r in self.runs.items() for p in r.problems]
        return self


def table(columns, scenes):
    """The summary: one row a measure, one column a back end, each figure with whether it
    meets its target."""
    raw = columns[0]
    audio = sum(len(s.mic) for s in scenes) / RATE

    def mark(ok, column):
        # A back end that breaks the stream meets no target, whatever its figures.
        return "" if column is raw else (" ok" if ok and not column.problems else " MISS")

    def words(t, key):
        heard, said = t[key]
        return 100 * heard / said

    def wer(t, kind):
        wrong, said = t["wer " + kind]
        return wrong / said

    rows = []
    reference = wer(raw.totals, "near")
    for key, title in (("echo words", "echo words heard per 100 far words, far side only"),
                       ("echo words late", f"  the same from {WORDS_FROM:g} s into the echo")):
        rows.append((title, "<= 1", [f"{words(c.totals, key):.1f}"
                                     + mark(words(c.totals, key) <= 1, c) for c in columns]))
    rows.append(("near side alone: word error rate", f"input's ({reference:.3f}) + 0.02",
                 [f"{wer(c.totals, 'near'):.3f}" + mark(wer(c.totals, "near") <= reference
                                                        + 0.02, c) for c in columns]))
    rows.append(("near side alone: level change, worst (dB)", "within 1 dB",
                 [f"{max(c.totals['level'], key=abs):+.2f}"
                  + mark(max(map(abs, c.totals["level"])) <= 1, c) for c in columns]))
    rows.append(("near side alone: mic shifted by, worst (ms)", "0",
                 [f"{max(c.totals['shift'], key=abs):+.1f}"
                  + mark(max(map(abs, c.totals["shift"])) == 0, c) for c in columns]))
    rows.append((f"ERLE, far side only, from {ERLE_FROM:g} s: mean (worst), dB", ">= 25",
                 [f"{np.mean(c.totals['erle']):.1f} ({min(c.totals['erle']):.1f})"
                  + mark(min(c.totals["erle"]) >= 25, c) for c in columns]))
    rows.append(("double talk at 0 dB: near word error rate", f"{reference:.3f} + 0.05",
                 [f"{wer(c.totals, 'double'):.3f}" + mark(wer(c.totals, "double")
                                                          <= reference + 0.05, c)
                  for c in columns]))
    lock_cells, right_cells = ["-"], ["-"]
    for c in columns[1:]:
        locks = c.totals.get("locks", [])
        found = [lock for lock in locks if lock]
        timely = [lock for lock in found if lock[0] <= LOCK_WITHIN]
        false = sum(c.totals.get("false locks", []))
        worst = f", worst {max(lock[0] for lock in found):.1f} s" if found else ""
        lock_cells.append(f"{len(timely)}/{len(locks)}{worst}"
                          + (f", {false} false" if false else "")
                          + mark(len(timely) == len(locks) and not false, c))
        right = [lock for lock in found if abs(lock[1]) <= LAG_TOLERANCE_MS]
        worst = f", worst {max(abs(lock[1]) for lock in found):.1f} ms" if found else ""
        right_cells.append(f"{len(right)}/{len(locks)}{worst}" + mark(len(right) == len(locks), c))
    rows.append((f"lag found within {LOCK_WITHIN:g} s of the echo (no false in near alone)",
                 "all", lock_cells))
    rows.append((f"lag found right within {LAG_TOLERANCE_MS:g} ms", "all", right_cells))
    rows.append(("stream kept (system chunks, mic samples)", "all",
                 ["-"] + [("ok" if not c.problems else
                           f"BROKEN in {len({p.split(':')[0] for p in c.problems})}/{len(scenes)}")
                          for c in columns[1:]]))
    rows.append(("CPU, % of one core in real time", "",
                 ["-"] + [f"{100 * c.cpu / audio:.1f}" for c in columns[1:]]))

    widths = [max(len(r[0]) for r in rows), max(len(r[1]) for r in rows)]
    widths += [max(len(c.name), *(len(r[2][i]) for r in rows)) for i, c in enumerate(columns)]
    lines = [["measure", "target", *(c.name for c in columns)], *[[a, b, *cells]
                                                                 for a, b, cells in rows]]
    for i, line in enumerate(lines):
        print("| " + " | ".join(cell.ljust(w) for cell, w in zip(line, widths)) + " |")
        if i == 0:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")


def build_scenes(work, names):
    far = aec_scenes.far_voice(os.path.join(work, "voices"))
    near = aec_scenes.near_voice()
    scenes = [aec_scenes.make_scene(name, far, near) for name in names]
    return scenes, far, near


def write_scene(work, name, out):
    scene = build_scenes(work, [name])[0][0]
    with open(out, "wb") as f:
        f.write(scene.stream)
    with open(out + ".json", "w") as f:
        json.dump(scene.truth(), f, indent=2)
        f.write("\n")
    aec_scenes.write_wav(out + ".echo.wav", scene.echo)
    print(f"{out}: scene {name}, true lag {scene.true_lag_ms:g} ms; {out}.json, "
          f"{out}.echo.wav")


def controls(recogniser, far, near, noise):
    """What the recogniser makes of each voice alone and clean, and of the microphone's
    noise alone: what the figures of the scenes are to be read against."""
    keys = [recogniser.want(x) for x in (near.samples, far.samples, noise)]

    def error_rate(voice, key):
        return errors(voice.words, recogniser.heard(key)) / len(voice.words)

    def result():
        return (f"clean voices: near {len(near.words)} words, recognised with a word error rate "
                f"of {error_rate(near, keys[0]):.3f}; far {len(far.words)} words, "
                f"{error_rate(far, keys[1]):.3f}, {len(recogniser.heard(keys[1]))} words heard; "
                f"the mic's noise alone ({len(noise) / RATE:.0f} s): "
                f"{len(recogniser.heard(keys[2]))} words heard")
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--work", required=True)
    parser.add_argument("--backend", action="append", default=[], metavar="NAME=EXE")
    parser.add_argument("--jobs", type=int, default=2, help="recognisers at once (default 2)")
    parser.add_argument("--rooms", default=",".join(aec_scenes.ROOMS),
                        help="the rooms, comma-separated (default: all: %(default)s)")
    parser.add_argument("--write-scene", nargs=2, metavar=("NAME", "OUT"),
                        help="write one scene (" + ", ".join(aec_scenes.scene_names())
                        + ") and its truth, and do nothing else")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    if args.write_scene:
        if args.write_scene[0] not in aec_scenes.scene_names():
            parser.error(f"no scene {args.write_scene[0]}")
        write_scene(args.work, *args.write_scene)
        return 0
    rooms = args.rooms.split(",")
    if set(rooms) - set(aec_scenes.ROOMS):
        parser.error(f"no room {', '.join(set(rooms) - set(aec_scenes.ROOMS))}")
    if not all("=" in b for b in args.backend):
        parser.error("a back end is NAME=EXE")
    backends = dict(b.split("=", 1) for b in args.backend)
    for name, exe in backends.items():
        if not os.access(exe, os.X_OK):
            parser.error(f"back end {name}: {exe} is not an executable")
    began = time.monotonic()

    names = [f"{room}-{kind}" for room in rooms for kind in aec_scenes.KINDS]
    scenes, far, near = build_scenes(args.work, names)
    os.makedirs(os.path.join(args.work, "scenes"), exist_ok=True)
    streams = {s.name: os.path.join(args.work, "scenes", s.name + ".bin") for s in scenes}
    for scene in scenes:
        with open(streams[scene.name], "wb") as f:
            f.write(scene.stream)
    built = time.monotonic()

    runs = {}
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for name, exe in backends.items():
            folder = os.path.join(args.work, "out-" + name)
            os.makedirs(folder, exist_ok=True)
            runs[name] = {s.name: pool.submit(Run, exe, s, streams[s.name], folder)
                          for s in scenes}
        runs = {name: {s: f.result() for s, f in r.items()} for name, r in runs.items()}
    filtered, filtering_cpu = time.monotonic(), children_cpu()

    recogniser = Recogniser(os.path.join(args.work, "recognised"), args.jobs)
    control = controls(recogniser, far, near, scenes[0].noise)
    columns = [Column("raw mic", scenes, {s.name: s.mic for s in scenes}, {}, recogniser)]
    columns += [Column(name, scenes, {s: r.mic for s, r in runs[name].items()}, runs[name],
                       recogniser) for name in backends]
    recogniser.run()
    recognised, recognising_cpu = time.monotonic(), children_cpu() - filtering_cpu

    for column in columns:
        column.figures(recogniser)
    print(f"echo cancellation: {len(scenes)} scenes, "
          f"{sum(len(s.mic) for s in scenes) / RATE:.0f} s of mic in all; rooms (mic start after "
          f"the system's, acoustic delay, RT60, packets): "
          + "; ".join(f"{n} {r['offset']:+g} s, {r['delay']} ms, {r['rt60']:g} s, {r['packets']}"
                      for n, r in aec_scenes.ROOMS.items() if n in rooms))
    table(columns, scenes)
    print(control())
    for column in columns[1:]:
        for problem in column.problems:
            print(f"BROKEN STREAM: {column.name}: {problem}")
    print(f"took {time.monotonic() - began:.0f} s: scenes {built - began:.0f} s, back ends "
          f"{filtered - built:.0f} s, {recogniser.recognised} recognitions "
          f"{recognised - filtered:.0f} s ({args.jobs} at a time, {recognising_cpu:.0f} s of CPU)")
    with open(os.path.join(args.work, "results.json"), "w") as f:
        json.dump({c.name: c.per_scene for c in columns}, f, indent=1)
    print(f"each scene's figures: {os.path.join(args.work, 'results.json')}")
    return 1 if any(c.problems for c in columns) else 0


if __name__ == "__main__":
    sys.exit(main())
