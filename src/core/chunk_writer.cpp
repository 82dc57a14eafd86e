#include "core/chunk_writer.h"

#include <algorithm>
#include <bit>
#include <vector>

namespace dualcap {

static_assert(std::endian::native == std::endian::little,
              "samples go out as they lie in memory, which must be little-endian");

namespace {

// The reader has closed its end of the pipe: it will not open it again. Wine says so of a
// host pipe whose reader has closed it with ERROR_PIPE_NOT_CONNECTED.
bool readerGone(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA ||
           error == ERROR_PIPE_NOT_CONNECTED;
}

bool diskFull(DWORD error) {
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
}

// How many failed calls in a row, about a millisecond apart, a failure is given to pass
// before the output counts as failed.
constexpr int kRetries = 100;

// How one attempt went.
struct Attempt {
    UINT32 taken = 0;
    DWORD error = 0; // of the call that failed and took nothing; 0 if none did
};

// Under the sink's lock: writes from `bytes` on until all have gone out or a call takes
// nothing; adds to `attempt` and returns how many went out.
UINT32 writeWhileTaken(OutputSink& sink, const BYTE* bytes, UINT32 size, Attempt& attempt) {
    UINT32 written = 0;
    while (written < size) {
        DWORD done = 0;
        const BOOL ok =
            sink.writeFile(sink.handle, bytes + written, size - written, &done, nullptr);
        // What a call says it wrote went out, even from a call that says it failed: Wine,
        // under load, fails pipe writes that it has carried out (ERROR_INVALID_HANDLE).
        done = std::min<DWORD>(done, size - written);
        written += done;
        attempt.taken += done;
        if (done == 0) {
            attempt.error = ok ? 0 : GetLastError();
            break;
        }
    }
    return written;
}

void endOutput(OutputSink& sink, OutputEnd end, DWORD error) {
    sink.end = end;
    sink.endError = error;
    if (sink.ended != nullptr) {
        SetEvent(sink.ended);
    }
}

} // namespace

void writeChunk(OutputSink& sink, SourceTag tag, std::span<const std::int16_t> samples) {
    const auto payloadBytes = static_cast<UINT32>(samples.size() * sizeof(std::int16_t));
    // Header and payload go out in one call: a reader on a pipe is woken once for a chunk,
    // not twice. Kept from chunk to chunk, so that writing allocates nothing.
    thread_local std::vector<BYTE> chunk;
    chunk.assign({
        tag,
        static_cast<BYTE>(payloadBytes & 0xFFu),
        static_cast<BYTE>((payloadBytes >> 8) & 0xFFu),
        static_cast<BYTE>((payloadBytes >> 16) & 0xFFu),
        static_cast<BYTE>((payloadBytes >> 24) & 0xFFu),
    });
    const auto* payload = reinterpret_cast<const BYTE*>(samples.data());
    chunk.insert(chunk.end(), payload, payload + payloadBytes);
    const auto size = static_cast<UINT32>(chunk.size());

    // Once this chunk has begun, its rest is the sink's and goes out before anything else;
    // this writer returns once the sink holds no rest (should the other source's chunk have
    // begun meanwhile, it helps that one out as well).
    bool begun = false;
    for (int failures = 0;;) {
        {
            std::lock_guard guard(sink.lock);
            if (sink.end != OutputEnd::open) {
                return;
            }
            Attempt attempt;
            if (!sink.rest.empty()) {
                const UINT32 out = writeWhileTaken(sink, sink.rest.data(),
                                                   static_cast<UINT32>(sink.rest.size()), attempt);
                sink.rest.erase(sink.rest.begin(), sink.rest.begin() + out);
            }
            if (sink.rest.empty() && !begun) {
                const UINT32 out = writeWhileTaken(sink, chunk.data(), size, attempt);
                begun = out != 0;
                if (begun) {
                    sink.rest.assign(chunk.begin() + out, chunk.end());
                }
            }
            if (begun && sink.rest.empty()) {
                return;
            }
            if (readerGone(attempt.error)) {
                endOutput(sink, OutputEnd::readerGone, attempt.error);
                return;
            }
            // Failed calls in a row: bytes taken start the count afresh.
            failures = (attempt.taken != 0 ? 0 : failures) + (attempt.error != 0 ? 1 : 0);
            if (diskFull(attempt.error) || failures > kRetries) {
                endOutput(sink, OutputEnd::failed, attempt.error);
                return;
            }
        }
        // Taken nothing more: the reader is not keeping up, or a failure may pass. Retrying at
        // once would spin a core; waiting with the lock would hold up the other source.
        Sleep(1);
    }
}

} // namespace dualcap
