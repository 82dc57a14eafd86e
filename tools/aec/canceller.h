#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace dualcap::aec {

// Every back end works in 10 ms frames of 16 kHz mono.
inline constexpr std::size_t kFrame = 160;

// One echo canceller library behind the filter. The filter lines the two sources up; a back
// end only removes from each microphone frame the echo of the reference frames it was given.
class Canceller {
public:
    virtual ~Canceller() = default;

    // Takes the microphone frame whose first sample has mic index `index`, and the reference
    // lined up with it: the system source's samples shifted so that their echo lies in `mic`
    // at the same place or a little later, never earlier. Writes the microphone without the
    // echo into `out`, `latency()` samples late. False if the library failed; `failure()`
    // then says how, in one line.
    virtual bool process(std::int64_t index, std::span<const std::int16_t, kFrame> mic,
                         std::span<const std::int16_t, kFrame> reference,
                         std::span<std::int16_t, kFrame> out) = 0;

    // By how many samples `out` lags `mic`: the filter drops that many at the start and
    // pushes them out with silence at the end, so that no sample moves in time.
    virtual std::size_t latency() const = 0;

    virtual std::string failure() const = 0;
};

// The back end this build ships. Empty, with `error` saying why in one line (as
// "echo canceller unavailable (hr=0x80040154)"), if the library cannot be had here.
std::unique_ptr<Canceller> makeCanceller(std::string& error);

#ifndef _WIN32
// Linux's two candidates by name: WebRTC's ships, speexdsp's is measured against it.
std::unique_ptr<Canceller> makeWebRtcCanceller(std::string& error);
std::unique_ptr<Canceller> makeSpeexCanceller();
#endif

} // namespace dualcap::aec
