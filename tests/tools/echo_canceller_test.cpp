#include "aec/echo_aligner.h"
#include "aec/echo_filter.h"
#include "aec/echo_lag.h"
#include "aec/fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <string>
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

std::vector<std::int16_t> pcm(const std::vector<float>& signal) {
    std::vector<std::int16_t> samples(signal.size());
    std::transform(signal.begin(), signal.end(), samples.begin(), [](float value) {
        return static_cast<std::int16_t>(std::clamp(value * 8000.0f, -32768.0f, 32767.0f));
    });
    return samples;
}

// A live stream of two sources in 10 ms packets, in the order they would come: the system
// source's first sample `systemStart` samples after the mic's (earlier if negative).
struct Scene {
    std::vector<std::int16_t> mic;
    std::vector<std::int16_t> system;
    std::int64_t systemStart = 0;

    template <typename Add>
    void play(Add add, std::size_t packet = 160) const {
        std::size_t m = 0;
        std::size_t s = 0;
        while (m < mic.size() || s < system.size()) {
            const auto systemTime = static_cast<std::int64_t>(s) + systemStart;
            if (s < system.size() &&
                (m >= mic.size() || systemTime <= static_cast<std::int64_t>(m))) {
                const std::size_t n = std::min(packet, system.size() - s);
                add(std::uint8_t{1}, std::span<const std::int16_t>(system.data() + s, n));
                s += n;
            } else {
                const std::size_t n = std::min(packet, mic.size() - m);
                add(std::uint8_t{0}, std::span<const std::int16_t>(mic.data() + m, n));
                m += n;
            }
        }
    }
};

// The far voice heard through a room `delay` samples after it played, as loud as `near`.
Scene echoScene(std::int64_t systemStart, std::int64_t delay, std::size_t seconds,
                const std::vector<float>& near = {}) {
    const std::size_t count = seconds * kRate;
    const auto far = voice(count, 1);
    const auto echo = convolve(far, room(3));
    std::vector<float> mic(count, 0.0f);
    for (std::size_t i = 0; i < count; ++i) {
        const auto at = static_cast<std::int64_t>(i) - systemStart - delay;
        if (at >= 0 && at < static_cast<std::int64_t>(count)) {
            mic[i] = echo[static_cast<std::size_t>(at)];
        }
        if (i < near.size()) {
            mic[i] += near[i];
        }
    }
    return {pcm(mic), pcm(far), systemStart};
}

} // namespace

// The system source's voice comes back through a room into the microphone, as loud as the
// near voice that talks over it, at start offsets of up to 2 s either way plus up to 300 ms
// of room delay: 3 s of microphone find the lag to the sample, with no rival peak. Unrelated
// signals find no strong peak.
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

        const auto found = findEchoLag(mic, micFrom, system, systemFrom, minLag, maxLag, 800);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->lag, lag);
        EXPECT_GT(found->strength, 10.0);
        EXPECT_LT(found->rival, 0.6);

        const auto unrelated = voice(system.size(), 4);
        const auto none = findEchoLag(mic, micFrom, unrelated, systemFrom, minLag, maxLag);
        ASSERT_TRUE(none.has_value());
        EXPECT_LT(none->strength, 6.0);
    }
    EXPECT_FALSE(
        findEchoLag(voice(1000, 6), 0, std::vector<float>(1000, 0.0f), 0, -10, 10).has_value())
        << "a silent system source has no lag, whatever the mic hears";
}

// Where the echo lies is found within 3 s of echo, whichever source starts first and however
// long the room takes, and found again within 3 s when it moves (30 ms filled into the mic
// alone).
TEST(EchoAligner, FindsTheEchoWithinThreeSecondsAndFollowsAMove) {
    const std::int64_t moveAt = 8 * kRate;
    const std::int64_t moveBy = 480;
    for (const auto& [systemStart, delay] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {-32000, 4800}, {0, 960}, {32000, 1600}}) {
        SCOPED_TRACE(testing::Message() << "system from " << systemStart << ", room " << delay);
        Scene scene = echoScene(systemStart, delay, 14);
        scene.mic.insert(scene.mic.begin() + moveAt, moveBy, 0);
        EchoAligner aligner;
        std::int64_t micIn = 0;
        std::vector<std::pair<std::int64_t, std::int64_t>> changes; // (mic so far, lag)
        scene.play([&](std::uint8_t tag, std::span<const std::int16_t> samples) {
            if (tag == 1) {
                aligner.addSystem(samples);
                return;
            }
            aligner.addMic(samples);
            micIn += static_cast<std::int64_t>(samples.size());
            if (const auto lag = aligner.takeChange()) {
                changes.emplace_back(micIn, *lag);
            }
        });
        ASSERT_EQ(changes.size(), 2u);
        const std::int64_t echoFrom = std::max<std::int64_t>(0, systemStart + delay);
        EXPECT_LE(std::abs(changes[0].second - (systemStart + delay)), 4);
        EXPECT_LE(changes[0].first - echoFrom, 3 * kRate);
        EXPECT_LE(std::abs(changes[1].second - (systemStart + delay + moveBy)), 4);
        EXPECT_LE(changes[1].first - moveAt, 3 * kRate);
    }
}

namespace {

// A canceller that gives the mic back unchanged, `latency` samples late, so that any sample
// the filter moves or loses shows; it fails from frame `failAt` on.
class DelayingCanceller final : public Canceller {
public:
    explicit DelayingCanceller(std::size_t failAt = SIZE_MAX) : line_(112, 0), failAt_(failAt) {}
    bool process(std::int64_t, std::span<const std::int16_t, kFrame> mic,
                 std::span<const std::int16_t, kFrame>,
                 std::span<std::int16_t, kFrame> out) override {
        if (frames_++ >= failAt_) {
            return false;
        }
        for (std::size_t i = 0; i < kFrame; ++i) {
            line_.push_back(mic[i]);
            out[i] = line_.front();
            line_.erase(line_.begin());
        }
        return true;
    }
    std::size_t latency() const override { return 112; }
    std::string failure() const override { return "echo canceller failed (test)"; }

private:
    std::vector<std::int16_t> line_;
    std::size_t frames_ = 0;
    std::size_t failAt_;
};

struct Filtered {
    std::vector<std::int16_t> mic;
    std::vector<std::vector<std::int16_t>> systemChunks;
    std::vector<std::string> lines;
    std::int64_t mostBehind = 0; // how far the mic out lagged the mic in, at most
};

} // namespace

// Every mic sample goes out once, at its own index, however the packets fall and whatever the
// system source does (starts late, stops, comes back), and never more than 30 ms after it came
// in; the system source's chunks go out as they came. Each change of state is said once.
TEST(EchoFilter, KeepsEverySampleInTimeAndTheSystemAsItCame) {
    const Scene scene = echoScene(kRate, 960, 8);
    Filtered got;
    std::int64_t micIn = 0;
    EchoFilter filter(
        std::make_unique<DelayingCanceller>(),
        [&](std::uint8_t tag, std::span<const std::int16_t> samples) {
            if (tag == 1) {
                got.systemChunks.emplace_back(samples.begin(), samples.end());
            } else {
                got.mic.insert(got.mic.end(), samples.begin(), samples.end());
            }
        },
        [&](const std::string& line) {
            if (line.find("echo found") == std::string::npos) {
                got.lines.push_back(line);
            }
        });
    std::vector<std::vector<std::int16_t>> systemIn;
    scene.play(
        [&](std::uint8_t tag, std::span<const std::int16_t> samples) {
            if (tag == 1) {
                // From 3 s to 5 s of the mic, no system source comes.
                if (micIn >= 3 * kRate && micIn < 5 * kRate) {
                    return;
                }
                systemIn.emplace_back(samples.begin(), samples.end());
            } else {
                micIn += static_cast<std::int64_t>(samples.size());
            }
            ASSERT_TRUE(filter.add(tag, samples));
            got.mostBehind =
                std::max(got.mostBehind, micIn - static_cast<std::int64_t>(got.mic.size()));
        },
        171);
    ASSERT_TRUE(filter.finish());

    EXPECT_EQ(got.mic, scene.mic);
    EXPECT_EQ(got.systemChunks, systemIn);
    EXPECT_LE(got.mostBehind, 30 * kRate / 1000);
    EXPECT_EQ(got.lines,
              (std::vector<std::string>{
                  "dualcap-aec: no system source yet: the mic passes through as it is",
                  "dualcap-aec: no system source for 1 s: the mic passes through as it is",
                  "dualcap-aec: the system source is back: its echo is taken out again"}));
}

// A canceller that fails stops the mic there, with its line: never its input passed off as
// cancelled. What went out stays whole chunks.
TEST(EchoFilter, StopsWhereTheCancellerFails) {
    const Scene scene = echoScene(0, 960, 1);
    std::size_t micOut = 0;
    std::vector<std::string> lines;
    EchoFilter filter(
        std::make_unique<DelayingCanceller>(5),
        [&](std::uint8_t tag, std::span<const std::int16_t> samples) {
            micOut += tag == 0 ? samples.size() : 0;
        },
        [&](const std::string& line) { lines.push_back(line); });
    bool going = true;
    scene.play([&](std::uint8_t tag, std::span<const std::int16_t> samples) {
        going = going && filter.add(tag, samples);
    });
    EXPECT_FALSE(going);
    EXPECT_FALSE(filter.finish());
    EXPECT_EQ(micOut, 5 * kFrame - 112);
    EXPECT_EQ(lines.back(), "error: echo canceller failed (test)");
}

#ifndef _WIN32
// The shipped canceller, on a far voice through a room: at least 25 dB less echo once the
// echo is found, and the mic as long as it came.
TEST(EchoFilter, TakesTheEchoOutWithTheShippedCanceller) {
    const Scene scene = echoScene(8000, 960, 12);
    std::string error;
    auto canceller = makeCanceller(error);
    ASSERT_TRUE(canceller) << error;
    std::vector<std::int16_t> mic;
    EchoFilter filter(
        std::move(canceller),
        [&](std::uint8_t tag, std::span<const std::int16_t> samples) {
            if (tag == 0) {
                mic.insert(mic.end(), samples.begin(), samples.end());
            }
        },
        [](const std::string&) {});
    scene.play([&](std::uint8_t tag, std::span<const std::int16_t> samples) {
        ASSERT_TRUE(filter.add(tag, samples));
    });
    ASSERT_TRUE(filter.finish());
    ASSERT_EQ(mic.size(), scene.mic.size());
    const auto energy = [](const std::vector<std::int16_t>& samples) {
        double sum = 0.0;
        for (std::size_t i = 6 * kRate; i < samples.size(); ++i) {
            sum += static_cast<double>(samples[i]) * samples[i];
        }
        return sum;
    };
    EXPECT_GT(10.0 * std::log10(energy(scene.mic) / energy(mic)), 25.0);
}
#endif
