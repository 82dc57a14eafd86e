/*
 * Implements an in-place iterative radix-2 transform. A bit-reversal pass first reorders the
 * samples. Then each stage merges neighbouring blocks, doubling their length from 2 to the full
 * size. Its companion rounds a count up to the power of two that the transform requires.
 */
#include "aec/fft.h"

#include <cmath>
#include <numbers>
#include <utility>

namespace dualcap::aec {

void fft(std::vector<std::complex<double>>& values, bool inverse) {
    const std::size_t size = values.size();
    // Walks j as i's bit-reversed counterpart by adding one from the top bit down. For size 8, i =
    // 3 (011) pairs with j = 6 (110). Swapping only when i < j moves each pair once.
    for (std::size_t i = 1, j = 0; i < size; ++i) {
        std::size_t bit = size >> 1;
        for (; (j & bit) != 0; bit >>= 1) {
            j ^= bit;
        }
        j ^= bit;
        if (i < j) {
            std::swap(values[i], values[j]);
        }
    }
    for (std::size_t length = 2; length <= size; length <<= 1) {
        // The forward transform turns by -2π/length per step, and the inverse by +2π/length. Only
        // the sign differs, so the inverse stays unscaled.
        const double angle =
            (inverse ? 2.0 : -2.0) * std::numbers::pi / static_cast<double>(length);
        const double stepRe = std::cos(angle);
        const double stepIm = std::sin(angle);
        for (std::size_t start = 0; start < size; start += length) {
            // Spelt out: the library's complex product checks for infinities at every step,
            // which costs more than the butterfly itself.
            double twiddleRe = 1.0;
            double twiddleIm = 0.0;
            for (std::size_t k = 0; k < length / 2; ++k) {
                std::complex<double>& even = values[start + k];
                std::complex<double>& odd = values[start + k + length / 2];
                const double oddRe = odd.real() * twiddleRe - odd.imag() * twiddleIm;
                const double oddIm = odd.real() * twiddleIm + odd.imag() * twiddleRe;
                odd = {even.real() - oddRe, even.imag() - oddIm};
                even = {even.real() + oddRe, even.imag() + oddIm};
                // The twiddle is rotated by the step rather than recomputed, so cos and sin are
                // taken once per stage.
                const double nextRe = twiddleRe * stepRe - twiddleIm * stepIm;
                twiddleIm = twiddleRe * stepIm + twiddleIm * stepRe;
                twiddleRe = nextRe;
            }
        }
    }
}

// A count of 0 or 1 yields 1, and 13 yields 16.
std::size_t fftSizeFor(std::size_t count) {
    std::size_t size = 1;
    while (size < count) {
        size <<= 1;
    }
    return size;
}

} // namespace dualcap::aec
