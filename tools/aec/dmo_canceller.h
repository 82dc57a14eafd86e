#pragma once

// The Windows back end: the platform's Voice Capture DSP, used as a filter.

#include "aec/canceller.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <mediaobj.h>
#include <propsys.h>

#include <memory>
#include <string>

namespace dualcap::aec {

// The DSP's settings that this back end touches. MinGW's headers lack them: Microsoft's
// wmcodecdsp.h numbers them from PID_FIRST_USABLE up in the order of its list, which these
// follow (system mode, source mode, device indexes, feature mode, frame size, echo length,
// noise suppression, gain control, echo suppression).
namespace dsp {

inline constexpr GUID kSettings = {
    0x6f52c567, 0x0360, 0x4bd2, {0x96, 0x17, 0xcc, 0xbf, 0x14, 0x21, 0xc9, 0x39}};

// VT_I4, an AEC_SYSTEM_MODE.
inline constexpr PROPERTYKEY kSystemMode = {kSettings, PID_FIRST_USABLE + 0};
// VT_BOOL: the DSP reads the devices itself (true) or is given the samples (false).
inline constexpr PROPERTYKEY kSourceMode = {kSettings, PID_FIRST_USABLE + 1};
// VT_BOOL: the FEATR_ settings below count only once this is true.
inline constexpr PROPERTYKEY kFeatureMode = {kSettings, PID_FIRST_USABLE + 3};
// VT_I4: noise suppression, 0 off or 1 on.
inline constexpr PROPERTYKEY kNoiseSuppression = {kSettings, PID_FIRST_USABLE + 6};
// VT_BOOL: automatic gain control.
inline constexpr PROPERTYKEY kGainControl = {kSettings, PID_FIRST_USABLE + 7};
// VT_I4: how many passes of echo suppression follow the cancellation, 0 to 2.
inline constexpr PROPERTYKEY kEchoSuppression = {kSettings, PID_FIRST_USABLE + 8};

// AEC_SYSTEM_MODE's SINGLE_CHANNEL_AEC: one microphone, echo cancellation only. In filter
// mode it takes two inputs, the microphone (stream 0) and the speakers (stream 1).
inline constexpr LONG kSingleChannelAec = 0;
inline constexpr DWORD kMicStream = 0;
inline constexpr DWORD kReferenceStream = 1;

} // namespace dsp

// Sets up `dsp`, a Voice Capture DSP however made, as this back end uses it: filter mode,
// echo cancellation and its echo suppression on, noise suppression and gain control off,
// 16 kHz mono 16-bit PCM in both inputs and out. The canceller holds a reference of its own
// to `dsp`. Empty, with `error` as "echo canceller unavailable (hr=0x...)", if the DSP
// refuses any of it.
std::unique_ptr<Canceller> makeDmoCanceller(IMediaObject* dsp, std::string& error);

} // namespace dualcap::aec
