"""Reads the stream that dualcap writes: the microphone and the computer's playback, as tagged,
length-prefixed chunks of 16 kHz mono signed 16-bit PCM.

    with dualcap.Capture() as capture:
        for chunk in capture:
            print(chunk.source, len(chunk.samples))

chunks() reads a stream from anywhere (a pipe, a file, a socket); Capture starts the program
and reads its output (with echo_cancel=True, through dualcap-aec: the microphone without the
echo of what the speakers played); to_wav() saves samples for listening.
"""

from __future__ import annotations

import array
import io
import os
import shutil
import signal
import struct
import subprocess
import sys
import threading
import wave
from typing import (IO, TYPE_CHECKING, Any, BinaryIO, Dict, Iterable, Iterator, Mapping,
                    NamedTuple, Optional, Protocol, Union)

__version__ = "0.1.0"
__all__ = ["RATE", "SOURCES", "MAX_PAYLOAD", "Chunk", "StreamError", "ChunkReader", "chunks",
           "Capture", "to_wav", "Readable"]

RATE = 16000
"""Samples per second of both sources."""
SOURCES = ("mic", "system")
"""The source of each tag: 0 the microphone, 1 the system playback (loopback)."""
MAX_PAYLOAD = 16 << 20
"""The largest payload a reader believes; a header claiming more is taken as corrupt."""

_HEADER = struct.Struct("<BI")
# How long dualcap-aec gets, once dualcap has ended, to write out what it holds.
_AEC_LIMIT = 10.0
_BIG_ENDIAN = sys.byteorder == "big"

if TYPE_CHECKING:
    Samples = array.array[int]
else:  # array.array takes no type parameter at run time before Python 3.9
    Samples = array.array


class Readable(Protocol):
    """What chunks() reads from: a binary file, pipe or socket file, io.BytesIO."""

    def read(self, size: int) -> Optional[bytes]: ...


class Chunk(NamedTuple):
    """What one capture packet of one source gave."""

    source: str
    tag: int
    samples: Samples  # typecode 'h', in the host's byte order


class StreamError(ValueError):
    """A chunk header that cannot be right: the stream is corrupt from `offset` on."""

    def __init__(self, problem: str, offset: int) -> None:
        super().__init__(f"{problem} at byte {offset}")
        self.offset = offset


class ChunkReader:
    """An iterator of the Chunks of a binary stream (anything with read(n)).

    A read may return fewer bytes than asked (a pipe, a socket); only b"" ends the stream.
    `offset` counts the bytes of the whole chunks read so far. If the stream ends inside a
    chunk, that chunk is dropped and iteration stops, with `truncated` set and
    `truncated_bytes` the bytes it had: dualcap leaves such a chunk only when its output
    failed. A corrupt header raises StreamError before its payload is read, and ends
    iteration.
    """

    def __init__(self, stream: Readable) -> None:
        self.stream = stream
        self.offset = 0
        self.truncated = False
        self.truncated_bytes = 0
        self._done = False

    def __iter__(self) -> ChunkReader:
        return self

    def __next__(self) -> Chunk:
        if self._done:
            raise StopIteration
        header = self._read(_HEADER.size)
        if len(header) < _HEADER.size:
            self._end(len(header))
        tag, length = _HEADER.unpack(header)
        if tag >= len(SOURCES):
            self._done = True
            raise StreamError(f"unknown source tag {tag}", self.offset)
        if length == 0 or length % 2 or length > MAX_PAYLOAD:
            self._done = True
            raise StreamError(f"impossible payload length {length}", self.offset)
        payload = self._read(length)
        if len(payload) < length:
            self._end(_HEADER.size + len(payload))
        samples = array.array("h")
        samples.frombytes(payload)
        if _BIG_ENDIAN:
            samples.byteswap()
        self.offset += _HEADER.size + length
        return Chunk(SOURCES[tag], tag, samples)

    def _end(self, got: int) -> None:
        """Ends iteration, `got` bytes into a chunk."""
        self._done = True
        self.truncated = got > 0
        self.truncated_bytes = got
        raise StopIteration

    def _read(self, size: int) -> bytes:
        """`size` bytes, or fewer only if the stream ends first."""
        data = self._read_some(size)
        if len(data) == size or not data:
            return data
        parts = bytearray(data)
        while len(parts) < size:
            data = self._read_some(size - len(parts))
            if not data:
                break
            parts += data
        return bytes(parts)

    def _read_some(self, size: int) -> bytes:
        data = self.stream.read(size)
        if data is None:
            raise ValueError("the stream is non-blocking and has no data yet; give a blocking one")
        if not isinstance(data, (bytes, bytearray)):
            raise TypeError("the stream must be binary, e.g. sys.stdin.buffer, not sys.stdin")
        return data


def chunks(stream: Readable) -> ChunkReader:
    """The Chunks of a binary stream, e.g. chunks(sys.stdin.buffer); see ChunkReader."""
    return ChunkReader(stream)


class Capture:
    """Runs dualcap and iterates the Chunks it writes, counting each source's samples.

        with Capture() as capture:
            for chunk in capture:
                ...

    Entering starts the program (path, else "dualcap" on PATH), with its standard error
    passed through unless `stderr` is given. stop(), which leaving the block also does, sends
    the program a control event (POSIX: SIGINT; Windows: CTRL_BREAK_EVENT to the process
    group it was started in), on which it stops capturing and writes no more chunks. The
    process does not end by itself then, by design: stop() gives it `stop_grace` seconds to
    finish the chunk it is writing, then ends it and waits for it. After stop(), iterating
    yields the chunks still in the pipe and then ends; leaving the block closes the pipe.
    If the program was cut off inside a chunk (it was blocked on a full pipe), that chunk is
    dropped and `truncated` is set.

    `echo_cancel=True` runs the program piped into dualcap-aec (the one beside it, else on
    PATH; or give its path as `echo_cancel`), and reads the filter's output: the same stream
    with the echo of the system source taken out of the microphone. Its standard error goes
    where the program's goes. stop() then stops the program as above and waits for the filter
    to write out what it holds and end (for up to 10 s, after which it is ended); meanwhile
    its output is read into memory, and iterating yields it after. If the filter exits with an
    error, iterating ends with subprocess.CalledProcessError.

    `samples` counts the samples read of each source, `seconds(source)` the same in seconds,
    `chunks_read` the chunks, `offset` their bytes; `process` is the running Popen, and
    `aec_process` the filter's.
    """

    def __init__(self, path: Optional[str] = None, env: Optional[Mapping[str, str]] = None,
                 stderr: Union[None, int, IO[Any]] = None, stop_grace: float = 0.5,
                 echo_cancel: Union[bool, str] = False) -> None:
        if path is None:
            path = shutil.which("dualcap", path=env.get("PATH") if env else None)
            if path is None:
                raise FileNotFoundError("dualcap is not on PATH; give its path: Capture(path)")
        self.path = path
        self.aec_path: Optional[str] = None
        if echo_cancel is True:
            self.aec_path = _find_aec(path, env)
        elif echo_cancel:
            self.aec_path = echo_cancel
        self.env = env
        self.stderr = stderr
        self.stop_grace = stop_grace
        self.process: Optional[subprocess.Popen[bytes]] = None
        self.aec_process: Optional[subprocess.Popen[bytes]] = None
        self.samples: Dict[str, int] = {source: 0 for source in SOURCES}
        self.chunks_read = 0
        self._reader: Optional[ChunkReader] = None
        self._out: Optional[IO[bytes]] = None
        self._stopped = False
        # Held by whoever reads the output: stop() reads out the filter's rest beside iterating.
        self._reading = threading.Lock()
        self._aec_checked = False

    def start(self) -> Capture:
        """Starts the program; what entering the with block does."""
        if self.process is not None:
            raise RuntimeError("this Capture has already been started")
        flags = 0
        if sys.platform == "win32":
            # A group of its own, so that stop() can send it a control event and only it.
            flags = subprocess.CREATE_NEW_PROCESS_GROUP
        output: Union[int, IO[bytes]] = subprocess.PIPE
        aec = None
        if self.aec_path is not None:
            # Started first, so that a filter that cannot start leaves no capture running. In a
            # group (POSIX: a session) of its own, so that a Ctrl+C meant for this process does
            # not end it early: it ends at the end of its input, with every sample written.
            aec = self.aec_process = subprocess.Popen(
                [self.aec_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=self.stderr, env=self.env, creationflags=flags,
                start_new_session=sys.platform != "win32")
            assert aec.stdin is not None
            output = aec.stdin
        try:
            self.process = subprocess.Popen([self.path], stdin=subprocess.DEVNULL, stdout=output,
                                            stderr=self.stderr, env=self.env, creationflags=flags)
        finally:
            if aec is not None:
                # Only dualcap holds the filter's input now, so its end is the filter's.
                assert aec.stdin is not None and aec.stdout is not None
                aec.stdin.close()
                if self.process is None:  # dualcap did not start: the filter ends on no input
                    aec.stdout.close()
                    aec.wait()
        self._out = (aec or self.process).stdout
        assert self._out is not None
        self._reader = ChunkReader(self._out)
        return self

    def __enter__(self) -> Capture:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()
        if self._out is not None:
            self._out.close()

    def __iter__(self) -> Iterator[Chunk]:
        return self

    def __next__(self) -> Chunk:
        if self._reader is None:
            raise RuntimeError("start the Capture first: use it in a with block")
        with self._reading:
            try:
                chunk = next(self._reader)
            except StopIteration:
                self._check_aec()
                raise
        self.samples[chunk.source] += len(chunk.samples)
        self.chunks_read += 1
        return chunk

    def seconds(self, source: str) -> float:
        """How much audio of a source ("mic" or "system") has been read."""
        return self.samples[source] / RATE

    @property
    def offset(self) -> int:
        """Bytes of whole chunks read so far."""
        return self._reader.offset if self._reader else 0

    @property
    def truncated(self) -> bool:
        """Whether the stream ended inside a chunk (which was dropped)."""
        return self._reader.truncated if self._reader else False

    @property
    def truncated_bytes(self) -> int:
        return self._reader.truncated_bytes if self._reader else 0

    def stop(self) -> None:
        """Stops capturing and ends the process; does nothing the second time."""
        process = self.process
        if process is None or self._stopped:
            return
        self._stopped = True
        drain = None
        if self.aec_process is not None:
            # Were the filter's output left unread, the filter could wait on it with samples in
            # hand, and dualcap on the filter with the chunk it must finish.
            drain = threading.Thread(target=self._drain, daemon=True)
            drain.start()
        if process.poll() is None:
            try:
                if sys.platform == "win32":
                    process.send_signal(signal.CTRL_BREAK_EVENT)
                else:
                    process.send_signal(signal.SIGINT)
                process.wait(self.stop_grace)
            except (OSError, subprocess.TimeoutExpired):
                pass
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(2)
            except subprocess.TimeoutExpired:
                process.kill()
        process.wait()
        if drain is not None:
            self._await_aec(drain)

    def _drain(self) -> None:
        """Reads the filter's output to its end, for iterating to yield after."""
        assert self._reader is not None and self._out is not None
        with self._reading:
            try:
                rest = self._out.read()
            except (OSError, ValueError):  # closed already
                rest = b""
            self._reader.stream = io.BytesIO(rest)

    def _await_aec(self, drain: threading.Thread) -> None:
        aec = self.aec_process
        assert aec is not None
        drain.join(_AEC_LIMIT)
        if drain.is_alive():  # a filter that does not end loses what it has not written
            aec.terminate()
            drain.join(2)
            if drain.is_alive():
                aec.kill()
                drain.join()
        aec.wait()

    def _check_aec(self) -> None:
        """At the end of the output: raises if the filter exited with an error."""
        aec = self.aec_process
        if aec is None or self._aec_checked:
            return
        self._aec_checked = True
        if aec.wait() != 0:
            raise subprocess.CalledProcessError(aec.returncode, [self.aec_path])


def _find_aec(path: str, env: Optional[Mapping[str, str]]) -> str:
    """dualcap-aec beside the dualcap at `path` (as a package installs them), else on PATH."""
    name = "dualcap-aec.exe" if sys.platform == "win32" else "dualcap-aec"
    folder = os.path.dirname(path)
    found = folder and shutil.which(os.path.join(folder, name))
    found = found or shutil.which("dualcap-aec", path=env.get("PATH") if env else None)
    if not found:
        raise FileNotFoundError("dualcap-aec is neither beside dualcap nor on PATH; give its "
                                "path: Capture(echo_cancel=path)")
    return found


def to_wav(path: Union[str, os.PathLike[str], BinaryIO], samples: Iterable[int]) -> None:
    """Writes samples (an array('h') or any ints in -32768..32767) as a 16 kHz mono 16-bit WAV
    file; path may also be a binary file open for writing."""
    data = array.array("h", samples)
    if _BIG_ENDIAN:
        data.byteswap()  # WAV samples are little-endian
    # wave opens only str paths itself: a PathLike would be taken for an open file.
    if isinstance(path, (str, bytes, os.PathLike)):
        with open(path, "wb") as file:
            _write_wav(file, data)
    else:
        _write_wav(path, data)


def _write_wav(file: BinaryIO, data: Samples) -> None:
    with wave.open(file, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(data.tobytes())
