#include "aec/echo_lag.h"

#include "aec/fft.h"

#include <cmath>
#include <complex>
#include <vector>

namespace dualcap::aec {
namespace {

std::vector<std::complex<double>> spectrum(std::span<const float> samples, std::size_t size) {
    std::vector<std::complex<double>> values(size);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        values[i] = samples[i];
    }
    fft(values);
    return values;
}

} // namespace

std::optional<EchoLag> findEchoLag(std::span<const float> mic, std::int64_t micStart,
                                   std::span<const float> system, std::int64_t systemStart,
                                   std::int64_t minLag, std::int64_t maxLag) {
    if (mic.empty() || system.empty() || maxLag < minLag) {
        return std::nullopt;
    }
    // Long enough that no lag searched wraps around onto another.
    const std::size_t size = fftSizeFor(mic.size() + system.size());
    auto cross = spectrum(mic, size);
    const auto reference = spectrum(system, size);
    double total = 0.0;
    for (std::size_t i = 0; i < size; ++i) {
        cross[i] *= std::conj(reference[i]);
        total += std::abs(cross[i]);
    }
    if (total == 0.0) {
        return std::nullopt;
    }
    // Phase transform, kept from dividing by almost nothing where neither signal has energy.
    const double floor = 1e-3 * total / static_cast<double>(size);
    for (auto& value : cross) {
        value /= std::abs(value) + floor;
    }
    fft(cross, true);

    // Bin k of the circular correlation pairs mic sample i with system sample i - k, that
    // is the lag (micStart - systemStart) + k.
    const std::int64_t base = micStart - systemStart;
    const auto wrapped = static_cast<std::int64_t>(size);
    EchoLag best;
    double peak = -1.0;
    double squares = 0.0;
    for (std::int64_t lag = minLag; lag <= maxLag; ++lag) {
        const std::int64_t k = ((lag - base) % wrapped + wrapped) % wrapped;
        const double value = cross[static_cast<std::size_t>(k)].real();
        squares += value * value;
        if (value > peak) {
            peak = value;
            best.lag = lag;
        }
    }
    const double spread = std::sqrt(squares / static_cast<double>(maxLag - minLag + 1));
    best.strength = spread > 0.0 ? peak / spread : 0.0;
    return best;
}

} // namespace dualcap::aec
