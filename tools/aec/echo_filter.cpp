#include "aec/echo_filter.h"

#include "aec/recent.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace dualcap::aec {
namespace {

constexpr std::int64_t kRate = 16000;
// The reference goes in this much ahead of where the echo was found, so that an echo a
// little earlier than the estimate still comes after its reference, as a canceller needs.
constexpr std::int64_t kLead = 10 * kRate / 1000;
// A live microphone frame waits this long at most for the system samples that go with it,
// which may come a little after it; then it goes in with what is there.
constexpr std::size_t kMostWait = kFrame;
// A system source that sends nothing for this long, while the microphone goes on, is gone.
constexpr std::int64_t kSystemGone = kRate;
// Kept of the system source: the references a frame can ask for, and more.
constexpr std::size_t kSystemKept = 3 * kRate;

std::string milliseconds(std::int64_t samples) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(samples * 1000 / kRate));
    return text;
}

std::string seconds(std::int64_t samples) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(samples) / kRate);
    return text;
}

} // namespace

EchoFilter::EchoFilter(std::unique_ptr<Canceller> canceller, ChunkOut out, Say say)
    : canceller_(std::move(canceller)), out_(std::move(out)), say_(std::move(say)) {}

bool EchoFilter::add(std::uint8_t tag, std::span<const std::int16_t> samples) {
    if (failed_) {
        return false;
    }
    if (tag == 0) {
        return addMic(samples);
    }
    out_(tag, samples);
    if (!systemEverCame_) {
        systemEverCame_ = true;
        // Until the echo is found, the newest samples of the two sources are taken to be
        // of the same moment.
        guessedLag_ = micCount_ - static_cast<std::int64_t>(samples.size());
        toDrop_ = canceller_->latency();
        micRecentStart_ = micCancelled_;
    } else if (!systemFlowing_) {
        say_("dualcap-aec: the system source is back: its echo is taken out again");
    }
    systemFlowing_ = true;
    system_.insert(system_.end(), samples.begin(), samples.end());
    systemCount_ += static_cast<std::int64_t>(samples.size());
    dropFront(system_, systemStart_, kSystemKept);
    micAtLastSystem_ = micCount_;
    aligner_.addSystem(samples);
    return cancel(false);
}

bool EchoFilter::addMic(std::span<const std::int16_t> samples) {
    micCount_ += static_cast<std::int64_t>(samples.size());
    aligner_.addMic(samples);
    if (const auto lag = aligner_.takeChange()) {
        say_(std::string("dualcap-aec: echo ") + (lagSaid_ ? "moved to " : "found at ") +
             milliseconds(*lag) + " ms, after " + seconds(micCount_) + " s of the mic");
        lagSaid_ = true;
    }
    if (!systemEverCame_) {
        if (!saidNoSystem_) {
            say_("dualcap-aec: no system source yet: the mic passes through as it is");
            saidNoSystem_ = true;
        }
        out_(0, samples);
        micSent_ = micCancelled_ = micCount_;
        return true;
    }
    micWaiting_.insert(micWaiting_.end(), samples.begin(), samples.end());
    if (systemFlowing_ && micCount_ - micAtLastSystem_ > kSystemGone) {
        systemFlowing_ = false;
        say_("dualcap-aec: no system source for 1 s: the mic passes through as it is");
    }
    return cancel(false);
}

std::int64_t EchoFilter::referenceLead() const {
    return aligner_.lag().value_or(guessedLag_) - kLead;
}

bool EchoFilter::cancel(bool ending) {
    const std::int64_t lead = referenceLead();
    while (micWaiting_.size() >= kFrame) {
        const std::int64_t referenceEnd = micCancelled_ + static_cast<std::int64_t>(kFrame) - lead;
        if (!ending && systemFlowing_ && systemCount_ < referenceEnd &&
            micWaiting_.size() < kFrame + kMostWait) {
            return true;
        }
        if (!cancelFrame()) {
            return false;
        }
    }
    if (ending) {
        // The last samples, and those the canceller still holds, pushed out with silence.
        while (micSent_ < micCount_) {
            micWaiting_.resize(kFrame, 0);
            if (!cancelFrame()) {
                return false;
            }
        }
    }
    return true;
}

bool EchoFilter::cancelFrame() {
    const std::int64_t lead = referenceLead();
    std::array<std::int16_t, kFrame> reference{};
    for (std::size_t i = 0; i < kFrame; ++i) {
        const std::int64_t at = micCancelled_ + static_cast<std::int64_t>(i) - lead;
        if (at >= systemStart_ && at < systemCount_) {
            reference[i] = system_[static_cast<std::size_t>(at - systemStart_)];
        }
    }
    std::array<std::int16_t, kFrame> cleaned{};
    const std::span<const std::int16_t, kFrame> mic(micWaiting_.data(), kFrame);
    if (!canceller_->process(micCancelled_, mic, reference, cleaned)) {
        failed_ = true;
        say_("error: " + canceller_->failure());
        return false;
    }
    micRecent_.insert(micRecent_.end(), micWaiting_.begin(), micWaiting_.begin() + kFrame);
    micWaiting_.erase(micWaiting_.begin(), micWaiting_.begin() + kFrame);
    micCancelled_ += static_cast<std::int64_t>(kFrame);

    // cleaned[i] is mic sample micCancelled_ - kFrame + i - latency, the first ones of
    // which went out before the canceller began.
    const std::size_t dropped = std::min(toDrop_, kFrame);
    toDrop_ -= dropped;
    const auto owed = static_cast<std::size_t>(micCount_ - micSent_);
    const std::size_t count = std::min(kFrame - dropped, owed);
    if (count == 0) {
        return true;
    }
    std::span<const std::int16_t> sent(cleaned.data() + dropped, count);
    if (!systemFlowing_) {
        sent = std::span<const std::int16_t>(
            micRecent_.data() + static_cast<std::size_t>(micSent_ - micRecentStart_), count);
    }
    out_(0, sent);
    micSent_ += static_cast<std::int64_t>(count);
    dropFront(micRecent_, micRecentStart_, 4 * kFrame + canceller_->latency());
    return true;
}

bool EchoFilter::finish() {
    return !failed_ && cancel(true);
}

} // namespace dualcap::aec
