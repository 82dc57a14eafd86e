// The Linux back end: WebRTC's audio processing, its echo canceller alone.

#include "aec/canceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <array>

namespace dualcap::aec {
namespace {

// The echo, once the filter has lined the reference up, lies this far behind it: the room's
// direct path. The extended filter covers 128 ms from the delay it is told, and follows a
// reference best when told a little more than the true delay.
constexpr int kReportedDelayMs = 16;

class WebRtcCanceller final : public Canceller {
public:
    explicit WebRtcCanceller(webrtc::AudioProcessing* processing) : processing_(processing) {}

    bool process(std::int64_t, std::span<const std::int16_t, kFrame> mic,
                 std::span<const std::int16_t, kFrame> reference,
                 std::span<std::int16_t, kFrame> out) override {
        std::array<float, kFrame> far{};
        std::array<float, kFrame> near{};
        for (std::size_t i = 0; i < kFrame; ++i) {
            far[i] = static_cast<float>(reference[i]) / 32768.0f;
            near[i] = static_cast<float>(mic[i]) / 32768.0f;
        }
        const webrtc::StreamConfig config(16000, 1);
        float* farChannel = far.data();
        float* nearChannel = near.data();
        status_ = processing_->ProcessReverseStream(&farChannel, config, config, &farChannel);
        if (status_ == webrtc::AudioProcessing::kNoError) {
            processing_->set_stream_delay_ms(kReportedDelayMs);
            status_ = processing_->ProcessStream(&nearChannel, config, config, &nearChannel);
        }
        if (status_ != webrtc::AudioProcessing::kNoError) {
            return false;
        }
        for (std::size_t i = 0; i < kFrame; ++i) {
            const float value = near[i] * 32768.0f;
            out[i] = static_cast<std::int16_t>(value >= 32767.0f    ? 32767
                                               : value <= -32768.0f ? -32768
                                                                    : value);
        }
        return true;
    }

    // The canceller works in blocks of 64 samples inside the 160 of a frame: what comes out
    // of a frame begins 112 samples before it.
    std::size_t latency() const override { return 112; }

    std::string failure() const override {
        return "echo canceller failed (error " + std::to_string(status_) + ")";
    }

private:
    std::unique_ptr<webrtc::AudioProcessing> processing_;
    int status_ = webrtc::AudioProcessing::kNoError;
};

} // namespace

std::unique_ptr<Canceller> makeWebRtcCanceller(std::string& error) {
    webrtc::Config config;
    // The extended filter covers a room's tail (128 ms), and the delay-agnostic mode follows
    // what is left of the delay once the filter has lined the sources up.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    // A recogniser wants the voice as it was spoken: no gain control, no noise suppression.
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    std::unique_ptr<webrtc::AudioProcessing> processing(webrtc::AudioProcessing::Create(config));
    if (!processing) {
        error = "echo canceller unavailable (WebRTC audio processing could not be created)";
        return nullptr;
    }
    // Its suppressor at its strongest: a recogniser hears words in an echo that a listener
    // would take for quiet, and in double talk each level held the near voice back alike.
    auto* echo = processing->echo_cancellation();
    const bool ready =
        processing->high_pass_filter()->Enable(false) == 0 &&
        processing->noise_suppression()->Enable(false) == 0 &&
        processing->gain_control()->Enable(false) == 0 &&
        echo->enable_drift_compensation(false) == 0 &&
        echo->set_suppression_level(webrtc::EchoCancellation::kHighSuppression) == 0 &&
        echo->Enable(true) == 0;
    if (!ready) {
        error = "echo canceller unavailable (WebRTC audio processing refused its settings)";
        return nullptr;
    }
    return std::make_unique<WebRtcCanceller>(processing.release());
}

std::unique_ptr<Canceller> makeCanceller(std::string& error) {
    return makeWebRtcCanceller(error);
}

} // namespace dualcap::aec
