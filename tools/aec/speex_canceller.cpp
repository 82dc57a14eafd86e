// speexdsp's canceller: its frequency-domain adaptive filter, then its preprocessor's
// suppression of the echo that the filter leaves. Not shipped; the benchmark keeps it as the
// figure to beat.

#include "aec/canceller.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

namespace dualcap::aec {
namespace {

constexpr int kRate = 16000;
// The adaptive filter's length: 256 ms of a room's tail.
constexpr int kTail = 4096;

class SpeexCanceller final : public Canceller {
public:
    SpeexCanceller()
        : echo_(speex_echo_state_init(static_cast<int>(kFrame), kTail)),
          suppressor_(speex_preprocess_state_init(static_cast<int>(kFrame), kRate)) {
        int rate = kRate;
        speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        speex_preprocess_ctl(suppressor_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
        // The suppressor's gains are only applied with its denoiser on; a noise
        // attenuation of 0 dB leaves the noise as it was.
        int on = 1;
        int off = 0;
        int noNoiseSuppression = 0;
        speex_preprocess_ctl(suppressor_, SPEEX_PREPROCESS_SET_DENOISE, &on);
        speex_preprocess_ctl(suppressor_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noNoiseSuppression);
        speex_preprocess_ctl(suppressor_, SPEEX_PREPROCESS_SET_AGC, &off);
        speex_preprocess_ctl(suppressor_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
        // Its own defaults, the gentler while the near side speaks.
        int suppress = -40;
        int active = -15;
        speex_preprocess_ctl(suppressor_, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &suppress);
        speex_preprocess_ctl(suppressor_, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, &active);
    }
    ~SpeexCanceller() override {
        speex_preprocess_state_destroy(suppressor_);
        speex_echo_state_destroy(echo_);
    }
    SpeexCanceller(const SpeexCanceller&) = delete;
    SpeexCanceller& operator=(const SpeexCanceller&) = delete;

    bool process(std::int64_t, std::span<const std::int16_t, kFrame> mic,
                 std::span<const std::int16_t, kFrame> reference,
                 std::span<std::int16_t, kFrame> out) override {
        speex_echo_cancellation(echo_, mic.data(), reference.data(), out.data());
        speex_preprocess_run(suppressor_, out.data());
        return true;
    }

    // The suppressor gives each frame back one frame later.
    std::size_t latency() const override { return kFrame; }

    std::string failure() const override { return "echo canceller failed"; }

private:
    SpeexEchoState* echo_;
    SpeexPreprocessState* suppressor_;
};

} // namespace

std::unique_ptr<Canceller> makeSpeexCanceller() {
    return std::make_unique<SpeexCanceller>();
}

} // namespace dualcap::aec
