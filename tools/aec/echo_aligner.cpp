#include "aec/echo_aligner.h"

#include "aec/echo_lag.h"
#include "aec/recent.h"

#include <algorithm>
#include <cstdlib>

namespace dualcap::aec {
namespace {

constexpr std::int64_t kDecimation = 4;
constexpr std::int64_t kRate = 16000 / kDecimation;
// Start offsets between the sources of up to 2 s either way, and a room's delay of up to
// 300 ms on top, with room to spare.
constexpr std::int64_t kMinLag = -kRate * 3;
constexpr std::int64_t kMaxLag = kRate * 3;
// Two seconds of the microphone against what the system played around them.
constexpr std::int64_t kWindow = 2 * kRate;
constexpr std::int64_t kShortestWindow = kRate * 3 / 2;
// A peak means nothing among a few lags: at the start, or once one source has stopped, the
// lags that the two sources' overlap leaves can be few.
constexpr std::int64_t kFewestLags = kRate / 4;
// Often until the echo is found, then less.
constexpr std::int64_t kLookEvery = kRate / 2;
constexpr std::int64_t kLookEveryUntilFound = kRate / 4;
// A correlation peak of unrelated signals stands below about 6 above its spread.
constexpr double kSure = 6.0;
// How far before the strongest arrival the direct sound is looked for.
constexpr std::int64_t kFirstArrivalBefore = 50 * kRate / 1000;
// An echo's peak stands above any other at least this much; a chance peak seldom does.
constexpr double kMostRival = 0.85;
constexpr int kLooksToAgree = 3;
// Closer than this, a new lag is left to the canceller's own filter to follow.
constexpr std::int64_t kSameLag = 2 * kRate / 1000;

} // namespace

void EchoAligner::Decimated::add(std::span<const std::int16_t> samples, std::size_t keep) {
    for (const std::int16_t sample : samples) {
        sum += static_cast<float>(sample);
        if (++summed == kDecimation) {
            values.push_back(sum / (32768.0f * kDecimation));
            sum = 0.0f;
            summed = 0;
        }
    }
    dropFront(values, start, keep);
}

void EchoAligner::addMic(std::span<const std::int16_t> samples) {
    mic_.add(samples, kWindow);
    if (mic_.end() >= nextLook_ && !system_.values.empty()) {
        look();
        nextLook_ = mic_.end() + (lag_ ? kLookEvery : kLookEveryUntilFound);
    }
}

void EchoAligner::addSystem(std::span<const std::int16_t> samples) {
    system_.add(samples, kWindow + kMaxLag - kMinLag);
}

std::optional<std::int64_t> EchoAligner::takeChange() {
    if (!changed_) {
        return std::nullopt;
    }
    changed_ = false;
    return lag_;
}

void EchoAligner::look() {
    // Only lags under which the system source covers the whole of the mic's window are
    // weighed, so that every lag is judged on as much of the two signals as every other.
    // Until the echo is found, a shorter window finds it sooner.
    const std::int64_t micFrom =
        std::max(mic_.start, mic_.end() - (lag_ ? kWindow : kShortestWindow));
    const std::int64_t minLag = std::max(kMinLag, mic_.end() - system_.end());
    const std::int64_t maxLag = std::min(kMaxLag, micFrom - system_.start);
    if (mic_.end() - micFrom < kShortestWindow || maxLag - minLag < kFewestLags) {
        return;
    }
    const std::span<const float> mic(mic_.values.data() + (micFrom - mic_.start),
                                     static_cast<std::size_t>(mic_.end() - micFrom));
    const std::int64_t systemFrom = micFrom - maxLag;
    const std::span<const float> system(system_.values.data() + (systemFrom - system_.start),
                                        static_cast<std::size_t>(mic_.end() - minLag - systemFrom));
    const auto found =
        findEchoLag(mic, micFrom, system, systemFrom, minLag, maxLag, kFirstArrivalBefore);
    if (!found || found->strength < kSure || found->rival > kMostRival) {
        return;
    }
    const std::int64_t lag = found->lag * kDecimation;
    if (lag_ && std::abs(lag - *lag_) <= kSameLag * kDecimation) {
        candidate_.reset();
        return;
    }
    // A lag is taken once three looks in a row agree on it, so that chance peaks do not throw
    // the canceller off.
    if (candidate_ && std::abs(lag - *candidate_) <= kSameLag * kDecimation) {
        ++agreeing_;
    } else {
        candidate_ = lag;
        agreeing_ = 1;
    }
    if (agreeing_ == kLooksToAgree) {
        lag_ = candidate_;
        candidate_.reset();
        changed_ = true;
    }
}

} // namespace dualcap::aec
