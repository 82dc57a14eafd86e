#pragma once

#include "platform/posix/audio.h"
#include "platform/pulse/connection.h"
#include "platform/pulse/server_stream.h"
#include "platform/pulse/stream_clock.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace dualcap::pulse {

// One record stream from a source, in 32-bit float at the source's rate and channels,
// shared by the audio client that opens and starts it and the capture client that reads
// it. A packet is one fragment of the stream as the server delivered it; a hole in the
// stream is a packet flagged silent. As on Windows, each packet carries its device position
// (frames since the stream started, those our queue dropped included) and the clock's time
// of its first frame, by when the server delivered it, and the first packet after our queue
// dropped audio is flagged discontinuous. Audio that the server dropped while this process
// was not running, or the machine slept, it does not report: it shows only in the stamps,
// as it does on Windows after some losses, and the capture code judges it from them.
//
// Each fragment is copied into a queue of packets as it arrives, and handed back at once;
// the reader takes packets from the queue. It arrives as the reader's thread turns the
// connection's loop: in its wait on the data event, or, for a stream with no event (polled),
// when it asks for the next packet's size and none is queued, and while a write of the
// thread's blocks on a reader that is slow (the thread serves the connection).
class RecordStream : public ServerStream {
public:
    RecordStream(std::shared_ptr<Connection> connection, UINT32 frameBytes,
                 StreamClock clock = &bootClockNow);
    ~RecordStream();

    // Connects the stream, not yet running, with a buffer of `bufferDuration`.
    HRESULT open(const SourceDescription& source, REFERENCE_TIME bufferDuration);
    // Signalled whenever data becomes readable.
    void setEvent(HANDLE event);

    HRESULT nextPacketSize(UINT32* frames);
    HRESULT getBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                      UINT64* qpcPosition);
    HRESULT releaseBuffer(UINT32 frames);

private:
    struct Packet {
        std::vector<BYTE> bytes;
        DWORD flags = 0;
        UINT64 devicePosition = 0;
        UINT64 counter = 0; // 100 ns units
    };

    static void onReadable(pa_stream* stream, std::size_t bytes, void* self);
    // On the loop's thread: one fragment (data null for a hole) into the queue, whose first
    // frame the server delivered at `delivered` (the stream clock's time).
    void enqueue(const void* data, std::size_t bytes, UINT64 delivered);

    const UINT32 frameBytes_;
    const StreamClock clock_;
    UINT32 rate_ = 1; // the source's, once open
    std::size_t capacityBytes_ = 0;
    std::atomic<HANDLE> event_{nullptr};

    std::mutex packetsLock_;
    // The fields below are guarded by packetsLock_.
    std::deque<Packet> packets_;
    // Buffers of packets already read, kept for the next ones.
    std::vector<std::vector<BYTE>> spare_;
    std::size_t queuedBytes_ = 0;
    // Our queue dropped frames since the last packet queued.
    bool discontinuous_ = false;
    bool holding_ = false;
    // Frames the server has delivered, kept or dropped: the next packet's device position.
    UINT64 delivered_ = 0;
};

} // namespace dualcap::pulse
