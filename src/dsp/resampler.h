#pragma once

#include "core/capture_source.h"
#include "platform/win32.h"

#include <cstdint>
#include <vector>

namespace dualcap {

inline constexpr double kTargetRate = 16000.0;
// Full scale of the output: 1.0 becomes 32767 and -1.0 becomes -32767.
inline constexpr float kOutputScale = 32767.0f;

// Converts one packet of mono samples at `rate` to 16 kHz signed 16-bit by linear
// interpolation, appending to `out`. The read position and the packet's last sample are
// kept in `source`, so consecutive packets of a source form one seamless signal; the step
// is the nominal one times the source's measured rate ratio (exactly 1 until it is known).
void resampleTo16k(CaptureSource& source, const std::vector<float>& mono, UINT32 rate,
                   std::vector<std::int16_t>& out);

// Input frames per output sample for a source at `rate`: the nominal step times the source's
// measured rate ratio, so that the output keeps the computer's time.
inline double resampleStep(const CaptureSource& source, UINT32 rate) {
    return static_cast<double>(rate) / kTargetRate * source.deviceRate.ratio();
}

// One scaled value as a sample: rounded half away from zero, clamped to 16 bits; not a
// number gives 0, and infinities saturate.
std::int16_t toSample(float scaled);

} // namespace dualcap
