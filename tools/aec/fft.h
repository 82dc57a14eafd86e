#pragma once

#include <complex>
#include <vector>

namespace dualcap::aec {

// In place, radix 2: `values.size()` must be a power of two. The inverse is unscaled (its
// result is `size` times the signal).
void fft(std::vector<std::complex<double>>& values, bool inverse = false);

// The smallest power of two that is at least `count`.
std::size_t fftSizeFor(std::size_t count);

} // namespace dualcap::aec
