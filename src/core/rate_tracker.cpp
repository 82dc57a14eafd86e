#include "core/rate_tracker.h"

#include <algorithm>
#include <cmath>

namespace dualcap {
namespace {

// A line is settled once it is this long: then the output is steered to where the first
// line puts the first frame, which is learnt until kRefine and then held, or, after a line
// learnt afresh, to where the output stood when it settled.
constexpr double kSettle = 3.0;
constexpr double kRefine = 30.0;
// The fewest packets a slope is taken from, and the error that stamps share.
constexpr double kFewest = 50.0;
constexpr double kShared = 0.001;
// The line's points count for about this long (fewer seconds at the start, all there are).
constexpr double kWindow = 60.0;
// What the output has run ahead or behind since is taken back over this long, at most this
// fast.
constexpr double kCatchUp = 30.0;
constexpr double kCatchUpLimit = 0.001;
// The step moves by at most this share a second: the device's clock found to have moved, or
// a rate learnt from the first seconds, never jumps the pitch.
constexpr double kSlew = 0.001;
// A stamp this far from the line is passed over: the lag tracker's bound for jitter, as a
// monitor's bursts can reach it. Passed over for this long, the stamps have moved for good:
// longer than a kept backlog (2 s) and the lag tracker's confirmation take, so that a loss
// that is being filled is not taken for a move first.
constexpr double kOutlier = 0.100;
constexpr double kMoveAfter = 5.0;
// How long the measured rate must stay beyond the bound (by a tenth) before the device is
// called faulty, once the line is this long.
constexpr double kFaultyAfter = 30.0;
constexpr double kJudgeAfter = 10.0;

double secondsBetween(std::uint64_t later, std::uint64_t earlier) {
    return later >= earlier ? static_cast<double>(later - earlier) * 1e-7
                            : -static_cast<double>(earlier - later) * 1e-7;
}

} // namespace

double RateTracker::slope() const {
    const double meanX = weight_ > 0 ? sumX_ / weight_ : 0.0;
    const double spread = sumXX_ - meanX * sumX_;
    if (weight_ < kFewest || !(spread > 0)) {
        return 0.0;
    }
    const double slope = (sumXY_ - meanX * sumY_) / spread;
    // Taken at its worth: a slope no larger than its own uncertainty (a short line of
    // jittery stamps) counts for little, one well above it for all it says.
    const double meanY = sumY_ / weight_;
    const double residual = std::max(0.0, sumYY_ - meanY * sumY_ - slope * slope * spread);
    // Stamps also err together, not only each on its own (a platform settling, a monitor's
    // bursts): over a line of `span` seconds that is worth kShared / span of slope at least.
    const double span2 = 12.0 * spread / weight_;
    const double uncertainty = residual / (weight_ - 2.0) / spread + kShared * kShared / span2;
    return slope * (slope * slope / (slope * slope + uncertainty + 1e-30));
}

double RateTracker::fitted(double x, double slope) const {
    return (sumY_ + slope * (x * weight_ - sumX_)) / weight_;
}

double RateTracker::drift() const {
    return driftOf(slope());
}

double RateTracker::driftOf(double slope) {
    // The stamps gain `slope` seconds on the frames a second when the device runs slow.
    return 1.0 / (1.0 + slope) - 1.0;
}

bool RateTracker::observe(std::uint64_t counter, double landsAt, double seconds, double filled) {
    position_ += filled;
    const double x = position_;
    position_ += seconds;
    if (counter == 0 || faulty_ || !(seconds > 0.0)) {
        return false;
    }
    if (!started_) {
        started_ = true;
        firstCounter_ = counter;
    }
    const double y = secondsBetween(counter, firstCounter_) - x;
    if (x < lineFrom_) {
        return false;
    }
    if (settled_ && std::abs(y - fitted(x, slope())) > kOutlier) {
        passedOver_ += seconds;
        if (passedOver_ < kMoveAfter) {
            return false;
        }
        // The stamps moved and stayed (a loss too small to fill, a device that delivered a
        // burst): the line is learnt afresh from here, and the output held where it is.
        weight_ = sumX_ = sumY_ = sumXX_ = sumXY_ = sumYY_ = 0.0;
        lineFrom_ = x;
        settled_ = false;
        restarted_ = true;
    }
    passedOver_ = 0.0;
    // The first-order term of exp(-seconds / window), a packet being far shorter than the
    // window: the same weights to within a part in a thousand, without calling into libm.
    const double decay = 1.0 - seconds / std::clamp(x - lineFrom_, 1.0, kWindow);
    weight_ = weight_ * decay + 1.0;
    sumX_ = sumX_ * decay + x;
    sumY_ = sumY_ * decay + y;
    sumXX_ = sumXX_ * decay + x * x;
    sumXY_ = sumXY_ * decay + x * y;
    sumYY_ = sumYY_ * decay + y * y;
    const double slopeNow = slope();
    const double drift = driftOf(slopeNow);
    // Where the line says this frame was captured, against where the output puts it.
    const double offset = fitted(x, slopeNow) + x - landsAt / 16000.0;
    const bool settling = !settled_;
    settled_ = x >= lineFrom_ + kSettle;
    if (!restarted_ && x <= kRefine) {
        // Where the line puts the first frame: where the output would stand, had it followed
        // the line from the start. Learnt as the line grows, then held.
        reference_ = fitted(0.0, slopeNow);
    } else if (restarted_ && settling && settled_) {
        reference_ = offset;
    }
    const double behind =
        settled_ ? std::clamp((offset - reference_) / kCatchUp, -kCatchUpLimit, kCatchUpLimit)
                 : 0.0;
    const double rate = 1.0 + std::clamp(drift, -kMaxDrift * 1.1, kMaxDrift * 1.1);
    const double slew = kSlew * seconds;
    ratio_ = std::clamp(rate * (1.0 - behind), ratio_ - slew, ratio_ + slew);
    offBound_ = x >= lineFrom_ + kJudgeAfter && std::abs(drift) > kMaxDrift * 1.1
                    ? offBound_ + seconds
                    : 0.0;
    if (offBound_ >= kFaultyAfter) {
        faulty_ = true;
        return true;
    }
    return false;
}

} // namespace dualcap
