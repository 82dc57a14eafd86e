#include "core/rate_tracker.h"

#include <algorithm>
#include <cmath>

namespace dualcap {
namespace {

// Seconds of the stream over which the output's reference offset is averaged before the
// rate is steered.
constexpr double kSettle = 2.0;
// The line's points count for about this long (fewer seconds at the start, all there are).
constexpr double kWindow = 60.0;
// What the output has run ahead or behind is taken back over this long, at most this fast.
constexpr double kCatchUp = 30.0;
constexpr double kCatchUpLimit = 0.001;
// The step moves by at most this share a second: a rate learnt from the first noisy seconds,
// or the device's clock found to have moved, never jumps the pitch.
constexpr double kSlew = 0.001;
// A stamp this far from the line is passed over; passed over for this long, the stamps have
// moved for good. Longer than a kept backlog (2 s) and the lag tracker's confirmation take,
// so that a loss that is being filled is not taken for a move first.
constexpr double kOutlier = 0.060;
constexpr double kMoveAfter = 5.0;
// How long the measured rate must stay beyond the bound (by a tenth) before the device is
// called faulty, once the line has this much behind it.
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
    return spread > 0 ? (sumXY_ - meanX * sumY_) / spread : 0.0;
}

double RateTracker::fitted(double x) const {
    return (sumY_ + slope() * (x * weight_ - sumX_)) / weight_;
}

double RateTracker::drift() const {
    // The stamps gain `slope` seconds on the frames a second when the device runs slow.
    return 1.0 / (1.0 + slope()) - 1.0;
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
    const double stamp = secondsBetween(counter, firstCounter_);
    const double y = stamp - x;
    const bool settled = x >= kSettle;
    if (settled) {
        const double off = y - fitted(x);
        if (std::abs(off) > kOutlier) {
            passedOver_ += seconds;
            if (passedOver_ < kMoveAfter) {
                return false;
            }
            // The stamps moved and stayed: the line and the output's reference move with them.
            sumY_ += off * weight_;
            sumXY_ += off * sumX_;
            reference_ += off;
        }
        passedOver_ = 0.0;
    }
    const double decay = std::exp(-seconds / std::clamp(x, 1.0, kWindow));
    weight_ = weight_ * decay + 1.0;
    sumX_ = sumX_ * decay + x;
    sumY_ = sumY_ * decay + y;
    sumXX_ = sumXX_ * decay + x * x;
    sumXY_ = sumXY_ * decay + x * y;
    if (!settled) {
        // Averaged as they come: the line is not yet worth more than the stamps themselves.
        ++settling_;
        reference_ += (stamp - landsAt / 16000.0 - reference_) / settling_;
        return false;
    }
    // Where the line says this frame was captured, against where the output puts it.
    const double offset = fitted(x) + x - landsAt / 16000.0;
    const double rate = 1.0 + std::clamp(drift(), -2 * kMaxDrift, 2 * kMaxDrift);
    const double behind =
        std::clamp((offset - reference_) / kCatchUp, -kCatchUpLimit, kCatchUpLimit);
    const double slew = kSlew * seconds;
    ratio_ = std::clamp(rate * (1.0 - behind), ratio_ - slew, ratio_ + slew);
    offBound_ = x >= kJudgeAfter && std::abs(drift()) > kMaxDrift * 1.1 ? offBound_ + seconds : 0.0;
    if (offBound_ >= kFaultyAfter) {
        faulty_ = true;
        return true;
    }
    return false;
}

} // namespace dualcap
