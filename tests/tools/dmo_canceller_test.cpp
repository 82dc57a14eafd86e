// The Windows back end against a fake of the platform's Voice Capture DSP, which checks that
// it is driven as Microsoft documents; and the real DSP, where there is one.

#include "aec/dmo_canceller.h"
#include "fakes/fake_voice_dsp.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <regex>
#include <vector>

using namespace dualcap;
using test::dmoError;
using test::FakeVoiceDsp;

namespace {

using Frame = std::array<std::int16_t, aec::kFrame>;

std::string hrLine(const char* what, HRESULT hr) {
    char line[80];
    std::snprintf(line, sizeof line, "%s (hr=0x%08lX)", what,
                  static_cast<unsigned long>(static_cast<std::uint32_t>(hr)));
    return line;
}

const std::vector<std::string> kNone;

} // namespace

// Filter mode, the echo cancelled and its remains suppressed, nothing else done to the voice;
// and every reference given back once the canceller is gone.
TEST(DmoCanceller, SetsTheDspUpAsDocumented) {
    FakeVoiceDsp dsp;
    std::string error;
    auto canceller = aec::makeDmoCanceller(&dsp, error);
    ASSERT_NE(canceller, nullptr) << error;
    EXPECT_EQ(canceller->latency(), 0u);
    const std::map<DWORD, FakeVoiceDsp::Setting> expected = {
        {aec::dsp::kSystemMode.pid, {VT_I4, 0}},
        {aec::dsp::kSourceMode.pid, {VT_BOOL, VARIANT_FALSE}},
        {aec::dsp::kFeatureMode.pid, {VT_BOOL, VARIANT_TRUE}},
        {aec::dsp::kNoiseSuppression.pid, {VT_I4, 0}},
        {aec::dsp::kGainControl.pid, {VT_BOOL, VARIANT_FALSE}},
        {aec::dsp::kEchoSuppression.pid, {VT_I4, 1}},
    };
    EXPECT_TRUE(dsp.settings == expected);
    EXPECT_EQ(dsp.violations, kNone);
    canceller.reset();
    EXPECT_EQ(dsp.references(), 0u);
}

// A DSP that refuses any step of the set-up leaves no canceller, one line saying why, and
// no reference held.
TEST(DmoCanceller, RefusedSetUpSaysWhy) {
    const struct {
        const char* failAt;
        HRESULT hr;
    } cases[] = {
        {"QueryInterface", E_NOINTERFACE},
        {"SetValue", E_INVALIDARG},
        {"SetInputType 1", dmoError(DMO_E_TYPE_NOT_ACCEPTED)},
        {"AllocateStreamingResources", E_OUTOFMEMORY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failAt);
        FakeVoiceDsp dsp;
        dsp.failAt = c.failAt;
        dsp.failure = c.hr;
        std::string error;
        EXPECT_EQ(aec::makeDmoCanceller(&dsp, error), nullptr);
        EXPECT_EQ(error, hrLine("echo canceller unavailable", c.hr));
        EXPECT_EQ(dsp.references(), 0u);
    }
}

// Each frame goes in as two stamped 10 ms buffers, the reference first, and its output is
// taken in as many pieces as the DSP gives it. Output short or long of the frame is a
// failure, never the microphone passed on, and so is any call the DSP fails.
TEST(DmoCanceller, CancelsFrameByFrame) {
    const auto gave = [](int samples) {
        return "echo canceller failed (the DSP gave " + std::to_string(samples) +
               " samples for a frame of 160)";
    };
    const auto failed = [](HRESULT hr) { return hrLine("echo canceller failed", hr); };
    const HRESULT notAccepting = dmoError(DMO_E_NOTACCEPTING);
    const struct {
        const char* name;
        std::vector<DWORD> pieces;
        const char* failAt;
        HRESULT hr;
        std::string failure; // empty: every frame is cancelled
    } cases[] = {
        {"whole", {160}, "", S_OK, ""},
        {"in pieces", {1, 79, 80}, "", S_OK, ""},
        {"short", {80}, "", S_OK, gave(80)},
        {"held back", {}, "", S_OK, gave(0)},
        {"long", {160, 80}, "", S_OK, gave(240)},
        {"stuck", {80, 0, 80}, "", S_OK, gave(80)},
        {"input refused", {160}, "ProcessInput", notAccepting, failed(notAccepting)},
        {"output failed", {160}, "ProcessOutput", E_FAIL, failed(E_FAIL)},
    };
    // The last a little over 60 hours in, past where the time in 100 ns units fits 32 bits.
    const std::int64_t indexes[] = {0, 160, 320, 3'456'000'000};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVoiceDsp dsp;
        dsp.outputPieces = c.pieces;
        dsp.failAt = c.failAt;
        dsp.failure = c.hr;
        std::string error;
        auto canceller = aec::makeDmoCanceller(&dsp, error);
        ASSERT_NE(canceller, nullptr) << error;
        std::vector<REFERENCE_TIME> times;
        for (const std::int64_t index : indexes) {
            Frame mic;
            Frame reference;
            Frame out{};
            for (std::size_t i = 0; i < aec::kFrame; ++i) {
                mic[i] = static_cast<std::int16_t>(index % 1000 + 3 * static_cast<int>(i));
                reference[i] = static_cast<std::int16_t>(100 - static_cast<int>(i));
            }
            const bool cancelled = canceller->process(index, mic, reference, out);
            if (!c.failure.empty()) {
                EXPECT_FALSE(cancelled);
                EXPECT_EQ(canceller->failure(), c.failure);
                break;
            }
            ASSERT_TRUE(cancelled) << canceller->failure();
            for (std::size_t i = 0; i < aec::kFrame; ++i) {
                ASSERT_EQ(out[i], mic[i] - reference[i]) << "index " << index << " + " << i;
            }
            times.push_back(index * 625);
        }
        if (c.failure.empty()) {
            EXPECT_EQ(dsp.micTimes, times);
        }
        EXPECT_EQ(dsp.violations, kNone);
        canceller.reset();
        EXPECT_EQ(dsp.references(), 0u);
    }
}

// Wine has no Voice Capture DSP: the back end then says so in its one line. Where there is
// one, it must cancel frame for frame from the first.
TEST(DmoCanceller, RealDspIsMadeOrSaysWhyNot) {
    std::string error;
    auto canceller = aec::makeCanceller(error);
    if (!canceller) {
        EXPECT_TRUE(std::regex_match(
            error, std::regex(R"(echo canceller unavailable \(hr=0x[0-9A-F]{8}\))")))
            << error;
        return;
    }
    const Frame silence{};
    Frame out;
    for (std::int64_t index = 0; index < 16000; index += 160) {
        ASSERT_TRUE(canceller->process(index, silence, silence, out)) << canceller->failure();
    }
}
