#include "capture/drain.h"
#include "fakes/fake_capture_client.h"
#include "support/chunk_parser.h"
#include "support/scripted_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace dualcap;
using namespace dualcap::test;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

WAVEFORMATEX monoFloat(DWORD rate) {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    format.nChannels = 1;
    format.nSamplesPerSec = rate;
    format.wBitsPerSample = 32;
    format.nBlockAlign = 4;
    return format;
}

ScriptedPacket constantPacket(UINT32 frames, float value, DWORD flags = 0) {
    ScriptedPacket packet{frames, flags, std::vector<BYTE>(frames * sizeof(float))};
    for (UINT32 i = 0; i < frames; ++i) {
        std::memcpy(packet.data.data() + i * sizeof(float), &value, sizeof value);
    }
    return packet;
}

struct DrainFixture : ::testing::Test {
    DrainFixture() { output.attach(sink); }
    ParsedStream written() const { return parseStream(output.bytes); }

    OutputSink sink;
    ScriptedOutput output;
    CaptureSource source{.tag = kSystemTag, .loopback = true, .sink = &sink};
    FakeCaptureClient client;
};

} // namespace

TEST_F(DrainFixture, NothingPendingAsksOnceAndWritesNothing) {
    drainPackets(source, &client, monoFloat(48000));
    EXPECT_THAT(client.calls(), ElementsAre("size"));
    EXPECT_TRUE(output.bytes.empty());
}

// A packet goes back to the engine before its chunk is written, so a reader that blocks the
// write never holds the engine's buffer.
TEST_F(DrainFixture, EachPendingPacketIsReleasedThenWrittenAsOneChunk) {
    client.addPacket(constantPacket(480, 0.25f));
    client.addPacket(constantPacket(480, 0.5f));
    client.addPacket(constantPacket(960, -0.5f));
    std::vector<std::string> lastCallBeforeWrite;
    output.onWrite = [&] { lastCallBeforeWrite.push_back(client.calls().back()); };

    drainPackets(source, &client, monoFloat(48000));

    EXPECT_THAT(client.calls(), ElementsAre("size", "get", "release 480", "size", "get",
                                            "release 480", "size", "get", "release 960", "size"));
    // Each chunk, one write.
    EXPECT_THAT(lastCallBeforeWrite, ElementsAre("release 480", "release 480", "release 960"));
    const auto stream = written();
    ASSERT_EQ(stream.chunks.size(), 3u);
    EXPECT_EQ(stream.chunks[0].tag, kSystemTag);
    EXPECT_EQ(stream.chunks[0].samples.size(), 160u);
    EXPECT_THAT(stream.chunks[1].samples, Each(16384)); // 0.5 * 32767, rounded away from zero
    EXPECT_EQ(stream.chunks[2].samples.size(), 320u);
}

// A silent packet keeps its time: its chunk is as long as its frames make it, and its
// first samples still lead down from the previous packet's last sample.
TEST_F(DrainFixture, SilentPacketsBecomeZerosOfTheirFullLength) {
    client.addPacket(constantPacket(8, 0.5f));
    ScriptedPacket silent = constantPacket(16, 0.9f, AUDCLNT_BUFFERFLAGS_SILENT);
    client.addPacket(silent);

    drainPackets(source, &client, monoFloat(8000));

    const auto stream = written();
    ASSERT_EQ(stream.chunks.size(), 2u);
    ASSERT_EQ(stream.chunks[1].samples.size(), 32u);
    EXPECT_EQ(stream.chunks[1].samples[0], 16384); // the last sample of the packet before
    EXPECT_EQ(stream.chunks[1].samples[1], 8192);  // halfway down to the silence
    EXPECT_THAT(std::vector<std::int16_t>(stream.chunks[1].samples.begin() + 2,
                                          stream.chunks[1].samples.end()),
                Each(0));
    EXPECT_EQ(source.lastSample, 0.0f);
}

TEST_F(DrainFixture, PacketsThatYieldNoSampleAreReleasedWithoutAChunk) {
    client.addPacket(ScriptedPacket{.frames = 0, .announcedFrames = 480});
    client.addPacket(constantPacket(1, 0.5f)); // one frame at 16 kHz: carried to the next
    client.addPacket(constantPacket(2, 0.5f));

    drainPackets(source, &client, monoFloat(16000));

    EXPECT_THAT(client.calls(), ElementsAre("size", "get", "release 0", "size", "get", "release 1",
                                            "size", "get", "release 2", "size"));
    const auto stream = written();
    ASSERT_EQ(stream.chunks.size(), 1u);
    EXPECT_THAT(stream.chunks[0].samples, ElementsAre(16384, 16384));
}

TEST_F(DrainFixture, AFailingBufferRequestEndsTheDrainWithoutARelease) {
    client.addPacket(constantPacket(480, 0.1f));
    client.addPacket(constantPacket(480, 0.2f));
    client.failGetBufferAt = 2;

    drainPackets(source, &client, monoFloat(48000));

    EXPECT_THAT(client.calls(), ElementsAre("size", "get", "release 480", "size", "get"));
    EXPECT_EQ(written().chunks.size(), 1u);
}

TEST_F(DrainFixture, AFailingSizeQueryEndsTheDrain) {
    client.addPacket(constantPacket(480, 0.1f));
    client.addPacket(constantPacket(480, 0.2f));
    client.failSizeQueryAt = 2;
    drainPackets(source, &client, monoFloat(48000));
    EXPECT_THAT(client.calls(), ElementsAre("size", "get", "release 480", "size"));

    FakeCaptureClient failsAtOnce;
    failsAtOnce.addPacket(constantPacket(480, 0.1f));
    failsAtOnce.failSizeQueryAt = 1;
    drainPackets(source, &failsAtOnce, monoFloat(48000));
    EXPECT_THAT(failsAtOnce.calls(), ElementsAre("size"));
}

// Time lost before a packet comes out first in its chunk, as silence: a 10 ms packet at
// 48 kHz gives its own 160 samples plus a third of each lost frame. A loss that only the
// counter shows is filled once the packets after it confirm it (within 25 of them).
TEST_F(DrainFixture, LostTimeComesOutAsSilenceBeforeThePacket) {
    constexpr UINT64 kStart = 1'000'000'000, kPacket = 100'000, kSecond = 10'000'000;
    constexpr DWORD kGap = AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
    struct Row {
        const char* what;
        UINT64 devicePosition; // of the second packet, after the first
        UINT64 counter;
        DWORD flags;
        std::size_t filled; // samples of silence
        const char* said = "";
    } rows[] = {
        {"in time", 480, kStart + kPacket, 0, 0},
        {"overrun counted in the device position", 960, kStart + 2 * kPacket, kGap, 160},
        {"loss the counter shows, not the device position", 480, kStart + kPacket + kSecond, 0,
         16000},
        {"both show the same loss", 480 + 48000, kStart + kPacket + kSecond, kGap, 16000},
        {"a late time stamp, not flagged", 480, kStart + kPacket + 600'000, 0, 0},
        {"a flagged packet 30 ms late", 480, kStart + kPacket + 300'000, kGap, 0},
        {"a bad time stamp", 480, kStart + kPacket + kSecond, AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR,
         0},
        {"back from an hour's sleep: ten seconds at most", 480, kStart + 3600 * kSecond, kGap,
         160000,
         "error: mic lost 3600.0 s of audio; only 10 s of it filled with silence, so it runs "
         "3590.0 s late from here\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CaptureSource fresh{.tag = kMicTag, .sink = &sink};
        output.bytes.clear();
        // The first packet's flag means nothing: there is no packet before it.
        ScriptedPacket first = constantPacket(480, 0.5f, kGap);
        first.devicePosition = 1'000'000; // positions need not start at 0
        first.counter = kStart;
        client.addPacket(first);
        for (UINT64 i = 0; i < 25; ++i) {
            ScriptedPacket next = constantPacket(480, 0.5f, i == 0 ? row.flags : 0);
            next.devicePosition = first.devicePosition + row.devicePosition + i * 480;
            next.counter = row.counter + i * kPacket;
            client.addPacket(next);
        }

        CaptureStderr();
        EXPECT_EQ(drainPackets(fresh, &client, monoFloat(48000)), S_OK);
        EXPECT_EQ(GetCapturedStderr(), row.said);

        const auto stream = written();
        ASSERT_EQ(stream.chunks.size(), 26u);
        std::size_t filled = 0;
        for (const auto& chunk : stream.chunks) {
            const auto& samples = chunk.samples;
            ASSERT_GE(samples.size(), 160u);
            filled += samples.size() - 160;
            if (samples.size() > 160) {
                // Down from the packet before to silence, then the packet's own samples.
                EXPECT_THAT(std::vector<std::int16_t>(samples.begin() + 1, samples.end() - 160),
                            Each(0));
                EXPECT_EQ(samples.back(), 16384);
            }
        }
        EXPECT_EQ(filled, row.filled);
    }
}

// A packet of no frames, however the platform says so, is no packet: it leaves the clock
// where the packet before left it, whatever positions came with it.
TEST_F(DrainFixture, APacketOfNoFramesNeitherMovesTheClockNorFills) {
    for (HRESULT status : {S_OK, AUDCLNT_S_BUFFER_EMPTY}) {
        ScriptedPacket packet = constantPacket(480, 0.5f);
        packet.devicePosition = 48'000;
        packet.counter = 1'000'000'000;
        client.addPacket(packet);
        client.addPacket(ScriptedPacket{.frames = 0, .announcedFrames = 480, .status = status});
        packet.devicePosition += 480;
        packet.counter += 100'000;
        client.addPacket(packet);
    }
    drainPackets(source, &client, monoFloat(48000));
    const auto stream = written();
    ASSERT_EQ(stream.chunks.size(), 4u);
    for (const auto& chunk : stream.chunks) {
        EXPECT_EQ(chunk.samples.size(), 160u);
    }
}

namespace {

// What the clock fills over a run of 10 ms packets at 48 kHz, in frames. `late`: how late
// each packet's counter position comes, in 100 ns units; `skipped`: device frames lost
// before it, as the device position shows.
struct Packet {
    std::int64_t late = 0;
    UINT64 skipped = 0;
    DWORD flags = 0;
};

UINT64 filledOver(const std::vector<Packet>& packets) {
    PacketClock clock;
    UINT64 devicePosition = 0, time = 1'000'000'000, filled = 0;
    for (const Packet& packet : packets) {
        devicePosition += packet.skipped;
        time += packet.skipped * 10'000'000 / 48'000;
        const PacketPosition position{
            480, packet.flags, devicePosition,
            static_cast<UINT64>(static_cast<std::int64_t>(time) + packet.late)};
        filled += gapBefore(clock, position, 48'000).fill;
        devicePosition += 480;
        time += 100'000;
    }
    return filled;
}

std::vector<Packet> live(int count, std::int64_t late = 0) {
    return std::vector<Packet>(static_cast<std::size_t>(count), Packet{late});
}

std::vector<Packet> operator+(std::vector<Packet> a, const std::vector<Packet>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(PacketClock, FillsWhatWasLostOnceAndOnlyThat) {
    constexpr DWORD kGap = AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
    constexpr std::int64_t kMs = 10'000;
    // Stamps jitter by up to 25 ms, late or early, at random.
    std::uint32_t random = 7;
    std::vector<Packet> jittered = live(300);
    for (Packet& packet : jittered) {
        random = random * 1664525u + 1013904223u;
        packet.late = static_cast<std::int64_t>(random % 50) * kMs - 25 * kMs;
    }
    // A process that was stopped for 5 s, with 2 s of it kept: when it runs again, the kept
    // backlog of 200 packets is read at once, every one stamped when it was read.
    std::vector<Packet> backlog;
    for (int i = 0; i < 200; ++i) {
        backlog.push_back({(5000 - 10 * i) * kMs});
    }
    const Packet markedWrong{2000 * kMs, 0, AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR};
    // Where the stamps decide, they are right to within their jitter (30 ms of frames).
    constexpr double kJitter = 48 * 30;
    struct Row {
        const char* what;
        std::vector<Packet> packets;
        UINT64 filled;
        double within = 0;
    } rows[] = {
        {"a device position loss, its stamps jittered",
         live(10) + std::vector<Packet>{{140 * kMs, 4800, kGap}} + jittered, 4800},
        {"a loss only the counter shows", live(10) + live(40, 1000 * kMs), 48'000, kJitter},
        {"a late stamp that the next one takes back", live(10) + live(1, 300 * kMs) + live(40), 0},
        {"a backlog stamped when it was read", live(10) + backlog + live(40, 3000 * kMs), 144'000,
         kJitter},
        {"stamps that are marked wrong", live(10) + std::vector<Packet>(40, markedWrong) + live(10),
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_NEAR(static_cast<double>(filledOver(row.packets)), static_cast<double>(row.filled),
                    row.within)
            << "frames filled";
    }
}

// An hour of 10 ms packets whose time stamps run 0.1 % fast and come up to 40 ms late, at
// random, without a frame lost: nothing is filled.
TEST(PacketClock, JitterAndDriftAreNeverTakenForLoss) {
    PacketClock clock;
    std::uint32_t random = 12345;
    UINT64 lost = 0;
    for (UINT64 packet = 0; packet < 360'000; ++packet) {
        random = random * 1664525u + 1013904223u;
        const UINT64 late = random % 400'000;
        const auto counter =
            static_cast<UINT64>(1e9 + static_cast<double>(packet) * 100'100.0) + late;
        lost += gapBefore(clock, {480, 0, packet * 480, counter}, 48000).fill;
    }
    EXPECT_EQ(lost, 0u);
}

namespace {

// A device whose clock runs `ppm` off the counter, as the packet clock, the rate tracker and
// the resampler's step together see it, in 10 ms packets at 48 kHz. The resampler is modelled
// by how far its output moves: what it makes of the samples is tested on its own.
struct DriftRun {
    double ppm = 0;
    double seconds = 600;
    double jitterMs = 25; // each stamp late or early by up to this, at random
    // At `at` seconds: `lost` seconds that the stamps show and the packet clock fills, or
    // `backlog` seconds of packets read at once and stamped when they were read.
    double at = -1, lost = 0, backlog = 0;
    // The first `burst` seconds of frames delivered at once, as a device may at its start.
    double burst = 0;
};

struct DriftResult {
    double worstMs = 0;     // the output's distance from the clock, after the first 2 s
    double finalMs = 0;     // the same, at the end
    double biggestStep = 0; // the ratio's largest change from one packet to the next
    double ratio = 0;       // at the end
    double drift = 0;       // measured, at the end
    double spread = 0;      // the ratio's largest distance from the true rate, after 90 s
    double at60Ms = 0;      // the output's distance from the clock at 60 s
    int faultsSaid = 0;
};

DriftResult runDrift(const DriftRun& run) {
    PacketClock clock;
    RateTracker tracker;
    DriftResult result;
    std::uint32_t random = 99;
    const double frameSeconds = 1.0 / (48'000.0 * (1.0 + run.ppm * 1e-6));
    double produced = 0, trueTime = 100, previousRatio = 1, backlogLeft = 0;
    bool eventDone = false;
    const auto packets = static_cast<UINT64>(run.seconds * 100);
    for (UINT64 k = 0; k < packets; ++k) {
        const double elapsed = static_cast<double>(k) / 100;
        if (!eventDone && run.at >= 0 && elapsed >= run.at) {
            eventDone = true;
            trueTime += run.lost;
            backlogLeft = run.backlog;
        }
        random = random * 1664525u + 1013904223u;
        double stamp =
            trueTime + (static_cast<double>(random % 1001) / 500 - 1) * run.jitterMs / 1000;
        if (backlogLeft > 0) {
            stamp = trueTime + backlogLeft; // read when the whole backlog had come
            backlogLeft -= 480 * frameSeconds;
        }
        stamp = elapsed < run.burst ? 100 : stamp - run.burst;
        const UINT64 fill =
            gapBefore(clock, {480, 0, k * 480, static_cast<UINT64>(stamp * 1e7)}, 48'000).fill;
        produced += static_cast<double>(fill) / 3 / tracker.ratio();
        if (tracker.observe(static_cast<UINT64>(stamp * 1e7), produced, 0.01,
                            static_cast<double>(fill) / 48'000)) {
            ++result.faultsSaid;
        }
        // Where the output puts this frame, against where the clock does.
        const double errorMs = (produced / 16'000 - (trueTime - 100)) * 1000;
        if (elapsed >= 2 && !(backlogLeft > 0) && std::abs(errorMs) > std::abs(result.worstMs) &&
            (run.at < 0 || elapsed < run.at || elapsed > run.at + run.backlog + 3)) {
            result.worstMs = errorMs;
        }
        result.finalMs = errorMs;
        if (k == 6000) {
            result.at60Ms = errorMs;
        }
        result.biggestStep =
            std::max(result.biggestStep, std::abs(tracker.ratio() - previousRatio));
        previousRatio = tracker.ratio();
        if (elapsed > 90 && (run.at < 0 || elapsed < run.at || elapsed > run.at + 60)) {
            result.spread = std::max(result.spread, std::abs(tracker.ratio() - 1 - run.ppm * 1e-6));
        }
        produced += 160 / tracker.ratio();
        trueTime += 480 * frameSeconds;
    }
    result.ratio = tracker.ratio();
    result.drift = tracker.drift();
    return result;
}

} // namespace

// The output keeps the computer's time, whatever the device's clock, within 20 ms, and the
// step it takes to do so moves by too little from packet to packet to be heard.
TEST(RateTracker, KeepsEachSourceOnTheClockThroughJitterBacklogsAndLoss) {
    struct Row {
        const char* what;
        DriftRun run;
    } rows[] = {
        {"clocks that agree", {0}},
        {"a device 3,000 ppm fast", {3000}},
        {"a device 3,000 ppm slow", {-3000}},
        {"an hour at 300 ppm", {300, 3600}},
        {"a USB microphone, 150 ppm slow, no jitter", {-150, 600, 0}},
        {"a second of loss that the stamps show", {1500, 300, 25, 100, 1.0}},
        {"a backlog of 1.5 s read at once", {-1500, 300, 25, 100, 0, 1.5}},
        {"a stop of 5 s, 2 s of it kept and read at once", {-1500, 300, 25, 100, 3.0, 2.0}},
    };
    for (const auto& [what, run] : rows) {
        SCOPED_TRACE(what);
        const DriftResult result = runDrift(run);
        EXPECT_LT(std::abs(result.worstMs), 20.0) << "ms from the clock at worst";
        EXPECT_LT(std::abs(result.finalMs), 5.0) << "ms from the clock at the end";
        EXPECT_NEAR(result.drift, run.ppm * 1e-6, 5e-5) << "the rate measured";
        EXPECT_LT(result.spread, 1e-4) << "the step's largest wander from the true rate";
        EXPECT_LT(result.biggestStep, 1.1e-5) << "the step's largest change in one packet";
        EXPECT_EQ(result.faultsSaid, 0);
    }
}

// A device that delivers its first 12 s at once: they come out as they came, and from there
// on the rate is learnt afresh and the output keeps the clock.
TEST(RateTracker, ABurstAtTheStartIsLearntPast) {
    DriftRun run{2000, 300};
    run.burst = 12;
    const DriftResult result = runDrift(run);
    EXPECT_NEAR(result.drift, 0.002, 5e-5);
    EXPECT_LT(result.spread, 1e-4);
    EXPECT_LT(std::abs(result.finalMs - result.at60Ms), 5.0);
    EXPECT_EQ(result.faultsSaid, 0);
}

TEST(RateTracker, ADeviceFurtherOffIsSaidOnceAndLeftAsItIs) {
    const DriftResult result = runDrift({6000, 120});
    EXPECT_EQ(result.faultsSaid, 1);
    EXPECT_EQ(result.ratio, 1.0);
}
