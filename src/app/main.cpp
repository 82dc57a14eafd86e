// dualcap: captures the default microphone and the system's playback at once and writes
// both to standard output as tagged chunks of 16 kHz mono 16-bit PCM.

#include "app/console_control.h"
#include "app/process_end.h"
#include "app/workers.h"
#include "core/capture_source.h"
#include "core/output_sink.h"
#include "platform/win32.h"

#include <cstdlib>

int main() {
    using namespace dualcap;
    const HANDLE outputEnded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const HANDLE micEnded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const HANDLE systemEnded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OutputSink sink{.handle = GetStdHandle(STD_OUTPUT_HANDLE), .ended = outputEnded};
    CaptureSource mic{.tag = kMicTag, .loopback = false, .sink = &sink, .ended = micEnded};
    CaptureSource system{.tag = kSystemTag, .loopback = true, .sink = &sink, .ended = systemEnded};

    startWorker(mic);
    startWorker(system);
    g_micSource = &mic;
    g_systemSource = &system;
    SetConsoleCtrlHandler(onConsoleControl, TRUE);

    // A console control event ends capture, and the process lives on until it is ended
    // from outside. An output that has ended for good ends both sources and the process,
    // and so do two sources that have ended by themselves: a reader waiting on the output
    // then sees its end.
    if (outputEnded == nullptr || micEnded == nullptr || systemEnded == nullptr) {
        for (;;) {
            Sleep(1000);
        }
    }
    // Not a return: a console control event may be stopping the sources at this moment,
    // and they must outlive it.
    std::exit(waitForTheEnd(sink, mic, system));
}
