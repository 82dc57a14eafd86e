#include "core/chunk_writer.h"
#include "support/chunk_parser.h"
#include "support/scripted_output.h"
#include "support/test_pipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <type_traits>
#include <vector>

using namespace dualcap;
using dualcap::test::parseStream;
using dualcap::test::samplesOf;
using dualcap::test::ScriptedOutput;
using dualcap::test::TestPipe;

namespace {

// Each writer sends a counting sequence in chunks of varying length, so that a chunk
// of one source cut into by the other, or a lost or repeated chunk, shows in the sequence.
void writeCountingChunks(OutputSink& sink, SourceTag tag, int chunks, std::int16_t first) {
    std::int16_t next = first;
    for (int i = 0; i < chunks; ++i) {
        std::vector<std::int16_t> samples(1 + static_cast<std::size_t>(i % 200));
        for (auto& sample : samples) {
            sample = next++;
        }
        writeChunk(sink, tag, samples);
    }
}

std::vector<std::int16_t> countingSequence(int chunks, std::int16_t first) {
    std::vector<std::int16_t> sequence;
    std::int16_t next = first;
    for (int i = 0; i < chunks; ++i) {
        for (int k = 0; k <= i % 200; ++k) {
            sequence.push_back(next++);
        }
    }
    return sequence;
}

} // namespace

TEST(SinkConcurrency, TwoSourcesWritingAtOnceProduceWholeChunksInEachSourcesOrder) {
    constexpr int kChunks = 3000;
    TestPipe pipe;
    pipe.startReading();
    OutputSink sink;
    sink.handle = pipe.writeEnd();

    std::thread mic([&] { writeCountingChunks(sink, kMicTag, kChunks, 0); });
    std::thread system([&] { writeCountingChunks(sink, kSystemTag, kChunks, -20000); });
    mic.join();
    system.join();

    const auto stream = parseStream(pipe.finish());
    EXPECT_FALSE(stream.malformed);
    EXPECT_EQ(stream.truncatedBytes, 0u);
    EXPECT_EQ(stream.chunks.size(), 2u * kChunks);
    EXPECT_EQ(samplesOf(stream, kMicTag), countingSequence(kChunks, 0));
    EXPECT_EQ(samplesOf(stream, kSystemTag), countingSequence(kChunks, -20000));
}

// A writer that waits for a failure to pass does so without the lock: the other source gets
// in between its tries, finishes the chunk the first one had begun, and writes its own after
// it, all whole.
TEST(SinkConcurrency, AWriterWaitingOutAFailureLeavesTheLockToTheOtherSource) {
    OutputSink sink;
    ScriptedOutput output;
    output.failAt = 3; // inside the first chunk's header
    output.failures = 60;
    output.error = ERROR_WRITE_FAULT;
    output.attach(sink);
    const std::vector<std::int16_t> first(100, 1);
    const std::vector<std::int16_t> second(50, 2);

    std::thread writer([&] { writeChunk(sink, kMicTag, first); });
    int callsSeen = 0;
    OutputEnd end = OutputEnd::open;
    while (callsSeen < 2) {
        std::this_thread::yield();
        std::lock_guard guard(sink.lock); // taken between the writer's tries
        callsSeen = output.calls;
        end = sink.end;
    }
    EXPECT_LT(callsSeen, 60) << "the lock came free while the failure lasted";
    EXPECT_EQ(end, OutputEnd::open);
    writeChunk(sink, kSystemTag, second);
    writer.join();

    const auto stream = parseStream(output.bytes);
    ASSERT_EQ(stream.chunks.size(), 2u);
    EXPECT_EQ(stream.chunks[0].samples, first);
    EXPECT_EQ(stream.chunks[1].samples, second);
    EXPECT_EQ(stream.truncatedBytes, 0u);
}

// Behind a slow reader, two sources with chunks ready take turns, chunk by chunk: neither
// keeps the other out while it drains a backlog, which would overflow the other's buffer.
TEST(SinkConcurrency, SourcesWithChunksReadyTakeTurnsBehindASlowReader) {
    if constexpr (!std::is_same_v<SinkLock, TurnLock>) {
        GTEST_SKIP() << "this platform's sink lets the writer go on";
    }
    constexpr int kChunks = 40;
    OutputSink sink;
    ScriptedOutput output;
    output.onWrite = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    output.attach(sink);

    std::thread mic([&] { writeCountingChunks(sink, kMicTag, kChunks, 0); });
    std::thread system([&] { writeCountingChunks(sink, kSystemTag, kChunks, 0); });
    mic.join();
    system.join();

    const auto stream = parseStream(output.bytes);
    ASSERT_EQ(stream.chunks.size(), 2u * kChunks);
    // Until one source has written all it had, the other never waits for more than one of
    // its chunks, bar the start, where one may begin before the other is there.
    std::size_t longestRun = 0;
    std::size_t run = 0;
    std::size_t written[2] = {0, 0};
    for (std::size_t i = 0; i < stream.chunks.size(); ++i) {
        const auto tag = stream.chunks[i].tag;
        run = i > 0 && stream.chunks[i - 1].tag == tag ? run + 1 : 1;
        if (++written[tag] < kChunks && written[1 - tag] > 0 && written[1 - tag] < kChunks) {
            longestRun = std::max(longestRun, run);
        }
    }
    EXPECT_LE(longestRun, 2u);
}
