#include "aec/echo_lag.h"

#include "aec/fft.h"

#include <cmath>
#include <complex>
#include <vector>

namespace dualcap::aec {
namespace {

// How strong, against the peak, an earlier arrival must be to be taken as the direct sound.
constexpr double kDirectShare = 0.5;

// Below -90 dBFS of full scale 1: nothing to correlate. Both signals share one transform,
// whose rounding would otherwise stand in for a silent one, and the phase transform makes
// as much of rounding as of a voice.
bool silent(std::span<const float> samples) {
    double squares = 0.0;
    for (const float sample : samples) {
        squares += static_cast<double>(sample) * sample;
    }
    return squares <= 1e-9 * static_cast<double>(samples.size());
}

double magnitude(std::complex<double> value) {
    return std::sqrt(value.real() * value.real() + value.imag() * value.imag());
}

} // namespace

std::optional<EchoLag> findEchoLag(std::span<const float> mic, std::int64_t micStart,
                                   std::span<const float> system, std::int64_t systemStart,
                                   std::int64_t minLag, std::int64_t maxLag, std::int64_t earlier) {
    if (silent(mic) || silent(system) || maxLag < minLag) {
        return std::nullopt;
    }
    // Long enough that no lag searched wraps around onto another.
    const std::size_t size = fftSizeFor(mic.size() + system.size());
    // Both real signals in one transform, the mic as its real part and the system as its
    // imaginary part, taken apart again by the spectrum's symmetry.
    std::vector<std::complex<double>> both(size);
    for (std::size_t i = 0; i < mic.size(); ++i) {
        both[i].real(mic[i]);
    }
    for (std::size_t i = 0; i < system.size(); ++i) {
        both[i].imag(system[i]);
    }
    fft(both);
    std::vector<std::complex<double>> cross(size);
    double total = 0.0;
    for (std::size_t i = 0; i < size; ++i) {
        const std::complex<double> mirrored = std::conj(both[(size - i) % size]);
        const std::complex<double> micBin = 0.5 * (both[i] + mirrored);
        const std::complex<double> difference = 0.5 * (both[i] - mirrored);
        // The system's bin is difference / i; the product with its conjugate, spelt out.
        const double systemRe = difference.imag();
        const double systemIm = -difference.real();
        cross[i] = {micBin.real() * systemRe + micBin.imag() * systemIm,
                    micBin.imag() * systemRe - micBin.real() * systemIm};
        total += magnitude(cross[i]);
    }
    if (total == 0.0) {
        return std::nullopt;
    }
    // Phase transform, kept from dividing by almost nothing where neither signal has energy.
    const double floor = 1e-3 * total / static_cast<double>(size);
    for (auto& value : cross) {
        value /= magnitude(value) + floor;
    }
    fft(cross, true);

    // Bin k of the circular correlation pairs mic sample i with system sample i - k, that
    // is the lag (micStart - systemStart) + k.
    const std::int64_t base = micStart - systemStart;
    const auto wrapped = static_cast<std::int64_t>(size);
    const auto at = [&](std::int64_t lag) {
        return cross[static_cast<std::size_t>(((lag - base) % wrapped + wrapped) % wrapped)].real();
    };
    EchoLag best;
    double peak = -1.0;
    double squares = 0.0;
    for (std::int64_t lag = minLag; lag <= maxLag; ++lag) {
        const double value = at(lag);
        squares += value * value;
        if (value > peak) {
            peak = value;
            best.lag = lag;
        }
    }
    const double spread = std::sqrt(squares / static_cast<double>(maxLag - minLag + 1));
    best.strength = spread > 0.0 ? peak / spread : 0.0;
    // The highest peak away from this one and its room's reflections, against it.
    const std::int64_t apart = std::max<std::int64_t>(earlier, 1);
    double rival = 0.0;
    for (std::int64_t lag = minLag; lag <= maxLag; ++lag) {
        if (lag < best.lag - apart || lag > best.lag + apart) {
            rival = std::max(rival, at(lag));
        }
    }
    best.rival = peak > 0.0 ? rival / peak : 1.0;
    // In a live room a reflection can stand above the direct sound, which came first.
    for (std::int64_t lag = std::max(minLag, best.lag - earlier); lag < best.lag; ++lag) {
        if (at(lag) >= kDirectShare * peak) {
            best.lag = lag;
            break;
        }
    }
    return best;
}

} // namespace dualcap::aec
