#pragma once

#include "core/turn_lock.h"
#include "platform/win32.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace dualcap {

// The write call the sink goes through; tests hand in one that fails or takes part of a
// request, which no real handle does on demand.
using WriteFileFunction = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);

// Why the output takes nothing more.
enum class OutputEnd : std::uint8_t {
    open,
    readerGone, // the reader closed its end: there is no one left to write for
    failed,     // a failure that did not pass (a full disk, no usable handle)
};

#ifdef _WIN32
// Windows' locks need not go to the thread that has waited: a source draining a backlog
// behind a slow reader could keep the other out while its capture buffer overflows. The
// engine keeps each source's time meanwhile, so taking turns is all that matters.
using SinkLock = TurnLock;
#else
// On Linux a worker waiting for the lock does not take in its sound server's data, which
// keeps its time from when it is taken in. Taking turns makes each source wait out every
// write of the other's; measured behind a slow reader on PipeWire, that showed as time lost
// that was not. A mutex lets the writer go on.
using SinkLock = std::mutex;
#endif

// The one output of the process, shared by both sources. `lock` is held while bytes go out,
// so that the chunks of the two sources never mix.
struct OutputSink {
    HANDLE handle = nullptr;
    SinkLock lock;
    WriteFileFunction writeFile = &WriteFile;
    // Under `lock`: what is left of a chunk that has begun to go out. It goes out before
    // anything else, by whichever source writes next, so that a writer may wait for a
    // failure to pass without holding the lock.
    std::vector<BYTE> rest;
    // Under `lock`: set once, when the output ends for good, with the error that ended it.
    // Nothing more is written after it.
    OutputEnd end = OutputEnd::open;
    DWORD endError = 0;
    // An event of the caller's, signalled once `end` is set. Null: not told.
    HANDLE ended = nullptr;
};

} // namespace dualcap
