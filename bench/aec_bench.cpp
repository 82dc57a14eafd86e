// The echo filter's cost: the whole filter (finding the lag, lining the sources up, the
// canceller) over ten seconds of a far voice heard back through a room, with WebRTC's
// canceller, which ships, and speexdsp's. One iteration filters the ten seconds; the
// "x_realtime" counter is seconds of audio filtered per second of one core.

#include "aec/canceller.h"
#include "aec/echo_filter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using namespace dualcap::aec;

constexpr std::size_t kRate = 16000;
constexpr std::size_t kSeconds = 10;

// Noise syllables tilted towards the low frequencies, with pauses: like a voice to a
// canceller. The mic hears it 60 ms late through a tail that dies away in 0.3 s.
struct Scene {
    std::vector<std::int16_t> system;
    std::vector<std::int16_t> mic;

    Scene() : system(kSeconds * kRate), mic(kSeconds * kRate) {
        std::mt19937 random(1);
        std::normal_distribution<float> noise(0.0f, 1.0f);
        std::vector<float> far(system.size());
        float low = 0.0f;
        for (std::size_t i = 0; i < far.size(); ++i) {
            low = 0.9f * low + noise(random);
            far[i] = (i / 3000) % 3 == 2 ? 0.0f : low * 1500.0f;
            system[i] = static_cast<std::int16_t>(std::clamp(far[i], -32768.0f, 32767.0f));
        }
        std::vector<float> room(kRate * 3 / 10);
        room[0] = 0.8f;
        for (std::size_t i = 1; i < room.size(); ++i) {
            room[i] = 0.1f * noise(random) *
                      std::exp(-6.9f * static_cast<float>(i) / static_cast<float>(room.size()));
        }
        const std::size_t delay = kRate * 6 / 100;
        for (std::size_t i = delay; i < mic.size(); ++i) {
            float echo = 0.0f;
            // Every 8th tap is enough to make a room of it and keeps the set-up quick.
            for (std::size_t k = 0; k < room.size() && k <= i - delay; k += 8) {
                echo += room[k] * far[i - delay - k];
            }
            mic[i] = static_cast<std::int16_t>(
                std::clamp(echo + noise(random) * 30.0f, -32768.0f, 32767.0f));
        }
    }
};

template <typename Make>
void filterScene(benchmark::State& state, Make make) {
    static const Scene scene;
    for (auto _ : state) {
        EchoFilter filter(
            make(),
            [](std::uint8_t, std::span<const std::int16_t> samples) {
                benchmark::DoNotOptimize(samples.data());
            },
            [](const std::string&) {});
        for (std::size_t i = 0; i < scene.mic.size(); i += 160) {
            filter.add(1, std::span<const std::int16_t>(scene.system.data() + i, 160));
            filter.add(0, std::span<const std::int16_t>(scene.mic.data() + i, 160));
        }
        filter.finish();
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(kSeconds) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

void webrtc(benchmark::State& state) {
    filterScene(state, [] {
        std::string error;
        return makeWebRtcCanceller(error);
    });
}

void speexdsp(benchmark::State& state) {
    filterScene(state, [] { return makeSpeexCanceller(); });
}

} // namespace

BENCHMARK(webrtc)->Unit(benchmark::kMillisecond);
BENCHMARK(speexdsp)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
