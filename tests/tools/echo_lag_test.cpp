#include "aec/echo_lag.h"
#include "aec/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

using namespace dualcap::aec;

namespace {

constexpr std::int64_t kRate = 16000;

// Noise in syllables of 120 to 300 ms with pauses between, tilted towards low frequencies
// as a voice is: enough like speech for a correlation.
std::vector<float> voice(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    std::uniform_int_distribution<int> syllable(1920, 4800);
    std::vector<float> samples(count);
    float low = 0.0f;
    std::size_t end = 0;
    bool voiced = false;
    for (std::size_t i = 0; i < count; ++i) {
        if (i >= end) {
            voiced = !voiced;
            end = i + static_cast<std::size_t>(syllable(random)) / (voiced ? 1 : 2);
        }
        low = 0.9f * low + noise(random);
        samples[i] = voiced ? low : 0.0f;
    }
    return samples;
}

// A room's response: the direct sound, then a tail that dies away by 60 dB in 0.4 s.
std::vector<float> room(unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    std::vector<float> response(kRate * 3 / 10);
    response[0] = 1.0f;
    for (std::size_t i = 1; i < response.size(); ++i) {
        response[i] = noise(random) * std::exp(-6.9f * static_cast<float>(i) / (0.4f * kRate));
    }
    return response;
}

std::vector<float> convolve(const std::vector<float>& signal, const std::vector<float>& response) {
    const std::size_t size = fftSizeFor(signal.size() + response.size());
    std::vector<std::complex<double>> a(size);
    std::vector<std::complex<double>> b(size);
    std::copy(signal.begin(), signal.end(), a.begin());
    std::copy(response.begin(), response.end(), b.begin());
    fft(a);
    fft(b);
    for (std::size_t i = 0; i < size; ++i) {
        a[i] *= b[i];
    }
    fft(a, true);
    std::vector<float> out(signal.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<float>(a[i].real() / static_cast<double>(size));
    }
    return out;
}

} // namespace

// The system source's voice comes back through a room into the microphone, as loud as the
// near voice that talks over it, at start offsets of up to 2 s either way plus up to 300 ms
// of room delay: 3 s of microphone find the lag to the sample. Unrelated signals find no
// strong peak.
TEST(EchoLag, IsFoundFromThreeSecondsOfDoubleTalk) {
    const std::int64_t micFrom = 40000;
    const std::int64_t span = 3 * kRate;
    const std::int64_t minLag = -36000;
    const std::int64_t maxLag = 38000;
    const auto far = voice(128000, 1);
    const auto near = voice(128000, 2);
    const auto echo = convolve(far, room(3));
    for (const std::int64_t lag : {-32000, 0, 960, 36800}) {
        SCOPED_TRACE(testing::Message() << "lag " << lag);
        std::vector<float> mic(static_cast<std::size_t>(span));
        for (std::int64_t i = 0; i < span; ++i) {
            const auto at = static_cast<std::size_t>(micFrom + i);
            mic[static_cast<std::size_t>(i)] =
                near[at] + echo[static_cast<std::size_t>(micFrom + i - lag)];
        }
        const std::int64_t systemFrom = micFrom - maxLag;
        const std::span<const float> system(far.data() + systemFrom,
                                            static_cast<std::size_t>(span + maxLag - minLag));

        const auto found = findEchoLag(mic, micFrom, system, systemFrom, minLag, maxLag);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->lag, lag);
        EXPECT_GT(found->strength, 10.0);

        const auto unrelated = voice(system.size(), 4);
        const auto none = findEchoLag(mic, micFrom, unrelated, systemFrom, minLag, maxLag);
        ASSERT_TRUE(none.has_value());
        EXPECT_LT(none->strength, 6.0);
    }
    EXPECT_FALSE(
        findEchoLag(std::vector<float>(100, 0.0f), 0, std::vector<float>(100, 0.0f), 0, -10, 10)
            .has_value())
        << "silence has no lag";
}
