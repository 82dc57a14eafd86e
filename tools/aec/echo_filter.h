#pragma once

#include "aec/canceller.h"
#include "aec/echo_aligner.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace dualcap::aec {

using ChunkOut = std::function<void(std::uint8_t tag, std::span<const std::int16_t> samples)>;
using Say = std::function<void(const std::string& line)>;

// The microphone without the system source's echo, as a stream: system chunks go out as they
// came; every microphone sample goes out once, at its own index, the echo taken out of it.
// While no system source comes (not yet, or no more), the microphone goes out as it came.
class EchoFilter {
public:
    EchoFilter(std::unique_ptr<Canceller> canceller, ChunkOut out, Say say);

    // False once the canceller has failed: what was written stays whole chunks, and nothing
    // more goes out.
    bool add(std::uint8_t tag, std::span<const std::int16_t> samples);
    // Sends what the microphone still owes, at the end of the input.
    bool finish();

private:
    bool addMic(std::span<const std::int16_t> samples);
    bool cancel(bool ending);
    bool cancelFrame();
    // How far the system source's index lies behind the mic's for the reference of a frame.
    std::int64_t referenceLead() const;

    std::unique_ptr<Canceller> canceller_;
    ChunkOut out_;
    Say say_;
    EchoAligner aligner_;

    std::int64_t micCount_ = 0;            // microphone samples in
    std::int64_t micSent_ = 0;             // ... and out
    std::int64_t micCancelled_ = 0;        // ... through the canceller, all or a frame at a time
    std::vector<std::int16_t> micWaiting_; // from micCancelled_ on
    std::vector<std::int16_t>
        micRecent_; // what went into the canceller lately, from micRecentStart_
    std::int64_t micRecentStart_ = 0;

    std::vector<std::int16_t> system_; // recent system samples, from systemStart_
    std::int64_t systemStart_ = 0;
    std::int64_t systemCount_ = 0;
    std::int64_t micAtLastSystem_ = 0;
    bool systemFlowing_ = false;
    bool systemEverCame_ = false;
    bool saidNoSystem_ = false;
    bool lagSaid_ = false;
    std::int64_t guessedLag_ = 0;
    std::size_t toDrop_ = 0; // canceller output from before it began
    bool failed_ = false;
};

} // namespace dualcap::aec
