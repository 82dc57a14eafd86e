#include "app/process_end.h"

#include "app/workers.h"

#include <cstdio>

namespace dualcap {
namespace {

const char* describeWriteError(DWORD error) {
    switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return "disk full";
    case ERROR_INVALID_HANDLE:
        return "no usable standard output";
    default:
        return "write failed";
    }
}

} // namespace

int waitForTheEnd(OutputSink& sink, CaptureSource& mic, CaptureSource& system) {
    // The output first: when it ends at the moment a source does, the output's end is said.
    HANDLE waits[] = {sink.ended, mic.ended, system.ended};
    DWORD waiting = 3;
    while (waiting > 1) {
        const DWORD woke = WaitForMultipleObjects(waiting, waits, FALSE, INFINITE);
        if (woke == WAIT_OBJECT_0) {
            break;
        }
        if (woke > WAIT_OBJECT_0 && woke < WAIT_OBJECT_0 + waiting) {
            // That source has said why it ended; the wait goes on for the other.
            waits[woke - WAIT_OBJECT_0] = waits[--waiting];
        } else {
            Sleep(1000); // a wait that cannot wait must not spin
        }
    }
    stop(mic);
    stop(system);
    if (waiting == 1) {
        return 1; // nothing left to capture
    }
    OutputEnd end = OutputEnd::open;
    DWORD error = 0;
    {
        std::lock_guard guard(sink.lock);
        end = sink.end;
        error = sink.endError;
    }
    if (end == OutputEnd::readerGone) {
        std::fputs("error: output closed; capture stopped\n", stderr);
    } else {
        std::fprintf(stderr, "error: output failed (%s, error %lu); capture stopped\n",
                     describeWriteError(error), static_cast<unsigned long>(error));
    }
    std::fflush(stderr);
    return end == OutputEnd::readerGone ? 0 : 1;
}

} // namespace dualcap
