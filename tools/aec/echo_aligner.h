#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dualcap::aec {

// Follows where the system source's echo lies in the microphone (see `EchoLag`) as the two
// sources come: the start offset between them, which the stream does not carry, and the
// room's delay, together. It looks again every half second, so that a new device, a fill on
// one side or a slow drift moves the lag it gives.
class EchoAligner {
public:
    void addMic(std::span<const std::int16_t> samples);
    void addSystem(std::span<const std::int16_t> samples);

    // The lag as last settled, if it has been. After samples were added, a new lag that
    // changes it (found, or moved), once.
    std::optional<std::int64_t> lag() const { return lag_; }
    std::optional<std::int64_t> takeChange();

private:
    // The signals are followed at a quarter of their rate: a voice's lower 2 kHz place its
    // echo to a quarter of a millisecond, which the canceller's own filter absorbs, at a
    // sixteenth of the cost.
    struct Decimated {
        std::vector<float> values;
        std::int64_t start = 0; // decimated index of values[0]
        float sum = 0.0f;
        int summed = 0;
        std::int64_t end() const { return start + static_cast<std::int64_t>(values.size()); }
        void add(std::span<const std::int16_t> samples, std::size_t keep);
    };

    void look();

    Decimated mic_;
    Decimated system_;
    std::int64_t nextLook_ = 0;
    std::optional<std::int64_t> lag_;
    std::optional<std::int64_t> candidate_;
    int agreeing_ = 0; // looks in a row that found the candidate
    bool changed_ = false;
};

} // namespace dualcap::aec
