#pragma once

// The platform's audio service, as the hint for a service that is not running names it and
// says what to do.

namespace dualcap {

#ifdef _WIN32
inline constexpr char kAudioServiceDown[] = "audio service not running";
inline constexpr char kStartAudioService[] = "start the Windows Audio service and start again";
#else
inline constexpr char kAudioServiceDown[] = "sound server not running";
inline constexpr char kStartAudioService[] =
    "start the sound server (PulseAudio, or PipeWire with pipewire-pulse) and start again";
#endif

} // namespace dualcap
