#include "capture/drain.h"

#include "core/chunk_writer.h"
#include "dsp/downmix.h"
#include "dsp/resampler.h"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace dualcap {
namespace {

void reportCut(const CaptureSource& source, const Gap& gap, UINT32 rate) {
    std::fprintf(stderr,
                 "error: %s lost %.1f s of audio; only %u s of it filled with silence, so it "
                 "runs %.1f s late from here\n",
                 sourceLabel(source), static_cast<double>(gap.fill + gap.cut) / rate,
                 kMaxFillSeconds, static_cast<double>(gap.cut) / rate);
    std::fflush(stderr);
}

void reportFaultyClock(const CaptureSource& source) {
    std::fprintf(stderr,
                 "error: %s device clock runs %+.0f ppm off the computer's, beyond the %.0f ppm "
                 "that is corrected; its time is left as the device keeps it\n",
                 sourceLabel(source), source.deviceRate.drift() * 1e6,
                 RateTracker::kMaxDrift * 1e6);
    std::fflush(stderr);
}

// Where the packet about to be converted begins in the source's output, in 16 kHz samples:
// the next sample made lies (resamplePos - 1) input frames into it.
double landsAt(const CaptureSource& source, UINT32 rate) {
    return static_cast<double>(source.produced) -
           (source.resamplePos - 1.0) / resampleStep(source, rate);
}

} // namespace

HRESULT drainPackets(CaptureSource& source, IAudioCaptureClient* captureClient,
                     const WAVEFORMATEX& format) {
    UINT32 pending = 0;
    HRESULT hr = captureClient->GetNextPacketSize(&pending);
    while (SUCCEEDED(hr) && pending != 0) {
        BYTE* data = nullptr;
        PacketPosition position;
        hr = captureClient->GetBuffer(&data, &position.frames, &position.flags,
                                      &position.devicePosition, &position.counter);
        if (FAILED(hr)) {
            return hr;
        }
        if (hr == AUDCLNT_S_BUFFER_EMPTY) {
            position.frames = 0; // no packet after all, whatever else the call left behind
        }
        if ((position.flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0) {
            data = nullptr;
        }
        const UINT32 rate = format.nSamplesPerSec;
        // Kept from packet to packet: converting a packet allocates nothing (a fill does).
        thread_local std::vector<std::int16_t> samples;
        thread_local std::vector<float> mono;
        samples.clear();
        const Gap gap = gapBefore(source.clock, position, rate);
        if (gap.fill != 0) {
            resampleTo16k(source, std::vector<float>(gap.fill, 0.0f), rate, samples);
        }
        if (gap.cut != 0) {
            reportCut(source, gap, rate);
        }
        // A packet that comes after lost data is stamped where platforms are least exact (at
        // the end of a backlog they kept), so it does not steer the rate.
        if (rate > 0 && (position.flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) == 0 &&
            (position.flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) == 0 &&
            source.deviceRate.observe(position.counter, landsAt(source, rate),
                                      static_cast<double>(position.frames) / rate,
                                      static_cast<double>(gap.fill) / rate)) {
            reportFaultyClock(source);
        }
        // The session opens only formats that convert (`downmixes`), so the result holds no
        // news here.
        static_cast<void>(downmixToMono(data, position.frames, format, mono));
        if (!mono.empty() && rate > 0) {
            resampleTo16k(source, mono, rate, samples);
        }
        // The packet is converted: give it back before the write, which may block on a
        // slow reader, so the engine never waits on the reader for its buffer.
        captureClient->ReleaseBuffer(position.frames);
        if (!samples.empty()) {
            writeChunk(*source.sink, source.tag, samples);
        }
        hr = captureClient->GetNextPacketSize(&pending);
    }
    return SUCCEEDED(hr) ? S_OK : hr;
}

} // namespace dualcap
