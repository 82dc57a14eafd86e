#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dualcap::aec {

// Keeps the newest `keep` values of a history whose first value has index `start`, dropping
// the older ones in batches, so that each value is moved about once.
template <typename T>
void dropFront(std::vector<T>& values, std::int64_t& start, std::size_t keep) {
    if (values.size() > 2 * keep) {
        const std::size_t drop = values.size() - keep;
        values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(drop));
        start += static_cast<std::int64_t>(drop);
    }
}

} // namespace dualcap::aec
