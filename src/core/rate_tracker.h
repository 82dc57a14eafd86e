#pragma once

#include "platform/lag_tracker.h"

#include <cstdint>

namespace dualcap {

// Keeps a source's output on the computer's clock when its device's clock runs a little fast
// or slow. Each packet's time stamp (the counter's time of its first frame) is set against
// the packet's place in the device's stream of frames: a line fitted through them, over the
// last minute or so, gives the device's true rate, and the resampler's step follows it. The
// line also says where the stream's first frame lies; what the output has run ahead of that
// or behind (while the rate was being learnt, or as the device's clock wanders) is taken back
// slowly, over half a minute. Stamps jitter, by up to 25 ms under Wine and more on a busy
// machine or from a monitor's bursts: the line averages thousands of them, a slope counts
// only as far as it stands out from its uncertainty, a stamp far off the line is passed over,
// and a step of the stamps that lasts (a loss too small to fill) moves the line rather than
// being caught up. So the step changes smoothly, by parts per million, and a steady tone
// stays steady.
class RateTracker {
public:
    // One packet before it is converted: `counter`, its first frame's stamp in 100 ns units
    // (0: none); `landsAt`, where that frame falls in the source's output, in 16 kHz samples
    // since its first; `seconds`, how long its frames last at the device's nominal rate;
    // `filled`, the silence put before it for time lost. True once, when the device proves to
    // run further off than kMaxDrift: from then on its rate is not corrected.
    bool observe(std::uint64_t counter, double landsAt, double seconds, double filled);

    // What the resampler's step is multiplied by.
    double ratio() const { return faulty_ ? 1.0 : ratio_; }
    // The device's true rate over its nominal one, less one, as measured so far.
    double drift() const;

    // The most a device's clock is taken to be off; beyond it, the device is faulty.
    static constexpr double kMaxDrift = kMaxDriftPpm * 1e-6;

private:
    // Seconds the stamps gain on the stream a second; the line's stamp less position at x,
    // given its slope; the device's drift that a slope says.
    double slope() const;
    double fitted(double x, double slope) const;
    static double driftOf(double slope);

    bool started_ = false;
    bool faulty_ = false;
    std::uint64_t firstCounter_ = 0;
    // Seconds of the device's stream so far, at its nominal rate, fills included.
    double position_ = 0.0;
    // The fit of (position, stamp less position), its points' weights decaying over time.
    double weight_ = 0.0, sumX_ = 0.0, sumY_ = 0.0, sumXX_ = 0.0, sumXY_ = 0.0, sumYY_ = 0.0;
    // Where the line begins: the stream's first seconds, where platforms settle (a monitor's
    // first data, a sink's buffer filling) and stamps can run tens of milliseconds off the
    // line that follows, are left out; and a line learnt afresh begins where the stamps moved.
    double lineFrom_ = 1.5;
    bool restarted_ = false;
    // Where the output is steered to against the line, once it has settled.
    bool settled_ = false;
    double reference_ = 0.0;
    double ratio_ = 1.0;
    // Seconds of frames passed over in a row, and spent with the rate beyond the bound.
    double passedOver_ = 0.0;
    double offBound_ = 0.0;
};

} // namespace dualcap
