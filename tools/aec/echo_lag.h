#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace dualcap::aec {

// Where the system source's sound lies in the microphone's: the mic sample index that holds
// the echo of system sample s is s + `lag`. The lag is the start offset between the two
// sources (the stream does not carry it) and the room's delay, together.
struct EchoLag {
    std::int64_t lag = 0;
    // How far the correlation's peak stands above its spread over the lags searched; a
    // chance peak of unrelated signals stays below about 6.
    double strength = 0.0;
    // The highest peak elsewhere (beyond `earlier` either side), as a share of this one's: a
    // chance peak often has rivals nearly as high, an echo's stands alone.
    double rival = 0.0;
};

// Correlates `mic`, whose first sample has mic index `micStart`, with `system`, whose first
// sample has system index `systemStart`, over lags from `minLag` to `maxLag`, and returns the
// best. Each frequency is weighed alike (the phase transform), so that a room's colouring and
// the low frequencies of a voice do not smear the peak. For every lag searched, `system`
// should hold what lies under all of `mic`. Empty if either signal is silent.
// The lag is where the echo begins: of the peaks up to `earlier` before the highest, the
// first that reaches half its height, since a room's first reflections can outdo the
// direct sound.
std::optional<EchoLag> findEchoLag(std::span<const float> mic, std::int64_t micStart,
                                   std::span<const float> system, std::int64_t systemStart,
                                   std::int64_t minLag, std::int64_t maxLag,
                                   std::int64_t earlier = 0);

} // namespace dualcap::aec
