/*
 * Holds a caller to the Voice Capture DSP's rules and records each breach in `violations`, mostly
 * letting the call go on. Settings are checked against a table of documented keys and types.
 * Formats must be 16 kHz mono 16-bit PCM, set as input 0, then input 1, then output 0.
 * ProcessInput keeps one reference buffer and one microphone buffer per frame. ProcessOutput turns
 * them into microphone minus reference and hands that out in the pieces `outputPieces` lists. A
 * call named in `failAt` returns `failure` before its checks.
 */
#include "fakes/fake_voice_dsp.h"

#include <mmreg.h>
#include <uuids.h>

#include <algorithm>
#include <cstring>

namespace dualcap::test {

namespace {

namespace dsp = aec::dsp;

// Two bytes per 16-bit mono sample, so a 160-sample frame is 320 bytes.
constexpr DWORD kFrameBytes = aec::kFrame * 2;

// The settings the DSP documents, with their types; the FEATR_ ones need the feature mode.
struct Documented {
    const PROPERTYKEY* key;
    VARTYPE type;
    // True when the setting counts only after kFeatureMode has been set to VARIANT_TRUE.
    bool feature;
};
// Keys are matched on both fmtid and pid; SetValue rejects any key missing here with E_INVALIDARG.
constexpr Documented kDocumented[] = {
    {&dsp::kSystemMode, VT_I4, false},    {&dsp::kSourceMode, VT_BOOL, false},
    {&dsp::kFeatureMode, VT_BOOL, false}, {&dsp::kNoiseSuppression, VT_I4, true},
    {&dsp::kGainControl, VT_BOOL, true},  {&dsp::kEchoSuppression, VT_I4, true},
};

// Keeps a difference inside int16 range: for example -30000 less 10000 is -40000, which becomes
// -32768.
std::int16_t saturated(int value) {
    return static_cast<std::int16_t>(std::clamp(value, -32768, 32767));
}

} // namespace

// Drops the references still held on an unfinished frame's input buffers.
FakeVoiceDsp::~FakeVoiceDsp() {
    releaseInputs();
}

// IUnknown and IMediaObject both give the IMediaObject base. Only the IPropertyStore request can
// be made to fail, and it then leaves *object null.
HRESULT STDMETHODCALLTYPE FakeVoiceDsp::QueryInterface(REFIID iid, void** object) {
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IMediaObject) {
        *object = static_cast<IMediaObject*>(this);
    } else if (iid == IID_IPropertyStore) {
        if (fails("QueryInterface")) {
            return failure;
        }
        *object = static_cast<IPropertyStore*>(this);
    } else {
        return E_NOINTERFACE;
    }
    // The caller owns the reference added here, and it shows in references() until released.
    AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeVoiceDsp::SetValue(REFPROPERTYKEY key, REFPROPVARIANT value) {
    // A scripted failure stores nothing and records no breach.
    if (fails("SetValue")) {
        return failure;
    }
    const std::string name = "setting " + std::to_string(key.pid);
    const auto documented =
        std::find_if(std::begin(kDocumented), std::end(kDocumented), [&](const Documented& d) {
            return d.key->fmtid == key.fmtid && d.key->pid == key.pid;
        });
    // An unknown key is the only breach that refuses the value; the later breaches still store it.
    if (documented == std::end(kDocumented)) {
        violated(name + ": not one to touch");
        return E_INVALIDARG;
    }
    // The first SetInputType or SetOutputType sets typesStarted_, so any setting after that is
    // late.
    if (typesStarted_) {
        violated(name + " after the formats");
    }
    if (value.vt != documented->type) {
        violated(name + ": type " + std::to_string(value.vt));
    }
    // A feature mode that is absent, or stored as anything but VARIANT_TRUE, makes each FEATR_
    // setting a breach.
    const auto featureMode = settings.find(dsp::kFeatureMode.pid);
    if (documented->feature &&
        (featureMode == settings.end() || featureMode->second.value != VARIANT_TRUE)) {
        violated(name + " before the feature mode");
    }
    // VT_BOOL stores boolVal widened to LONG, so VARIANT_TRUE becomes -1; any other type stores
    // lVal. The map is keyed by pid alone.
    settings[key.pid] = {value.vt, value.vt == VT_BOOL ? LONG{value.boolVal} : value.lVal};
    return S_OK;
}

bool FakeVoiceDsp::checkType(const std::string& call, const DMO_MEDIA_TYPE* type, DWORD flags) {
    // Nonzero flags are noted but do not refuse the type.
    if (flags != 0) {
        violated(call + ": flags " + std::to_string(flags));
    }
    if (type == nullptr || type->majortype != MEDIATYPE_Audio ||
        type->subtype != MEDIASUBTYPE_PCM || type->formattype != FORMAT_WaveFormatEx ||
        type->cbFormat < sizeof(WAVEFORMATEX) || type->pbFormat == nullptr) {
        violated(call + ": not PCM audio described by a WAVEFORMATEX");
        return false;
    }
    const auto& format = *reinterpret_cast<const WAVEFORMATEX*>(type->pbFormat);
    // 16000 samples a second at 2 bytes per block gives 32000 bytes a second.
    if (format.wFormatTag != WAVE_FORMAT_PCM || format.nChannels != 1 ||
        format.nSamplesPerSec != 16000 || format.wBitsPerSample != 16 || format.nBlockAlign != 2 ||
        format.nAvgBytesPerSec != 32000) {
        violated(call + ": not 16 kHz mono 16-bit");
        return false;
    }
    return true;
}

HRESULT STDMETHODCALLTYPE FakeVoiceDsp::SetInputType(DWORD stream, const DMO_MEDIA_TYPE* type,
                                                     DWORD flags) {
    const std::string call = "SetInputType " + std::to_string(stream);
    // The modes are checked only on the first type call, because typesStarted_ is set just below.
    if (!typesStarted_ &&
        (settings.count(dsp::kSystemMode.pid) == 0 || settings.count(dsp::kSourceMode.pid) == 0)) {
        violated(call + " before the system and source modes");
    }
    // Set before the stream check, so that even a bad index ends the settings phase.
    typesStarted_ = true;
    if (stream > 1) {
        violated(call + ": no such stream");
        return dmoError(DMO_E_INVALIDSTREAMINDEX);
    }
    // Stream 1 before stream 0 is noted but still accepted.
    if (stream == 1 && !inputTypes_[0]) {
        violated(call + " before SetInputType 0");
    }
    if (fails(call)) {
        return failure;
    }
    // A rejected type leaves the stream unset, which a later SetOutputType then notes.
    inputTypes_[stream] = checkType(call, type, flags);
    return inputTypes_[stream] ? S_OK : dmoError(DMO_E_TYPE_NOT_ACCEPTED);
}

HRESULT STDMETHODCALLTYPE FakeVoiceDsp::SetOutputType(DWORD stream, const DMO_MEDIA_TYPE* type,
                                                      DWORD flags) {
    typesStarted_ = true;
    if (stream != 0) {
        violated("SetOutputType " + std::to_string(stream) + ": no such stream");
        return dmoError(DMO_E_INVALIDSTREAMINDEX);
    }
    if (!inputTypes_[0] || !inputTypes_[1]) {
        violated("SetOutputType before both input types");
    }
    if (fails("SetOutputType")) {
        return failure;
    }
    outputType_ = checkType("SetOutputType", type, flags);
    return outputType_ ? S_OK : dmoError(DMO_E_TYPE_NOT_ACCEPTED);
}

HRESULT STDMETHODCALLTYPE FakeVoiceDsp::GetStreamCount(DWORD* inputs, DWORD* outputs) {
    *inputs = 2;
    *outputs = 1;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeVoiceDsp::AllocateStreamingResources() {
    // The breach is noted, but the call still succeeds unless failAt names it.
    if (!outputType_) {
        violated("AllocateStreamingResources before the formats");
    }
    return fails("AllocateStreamingResources") ? failure : S_OK;
}

HRESULT STDMETHODCALLTYPE FakeVoiceDsp::ProcessInput(DWORD stream, IMediaBuffer* buffer,
                                                     DWORD flags, REFERENCE_TIME time,
                                                     REFERENCE_TIME length) {
    // Checked first, so a failing call holds no buffer.
    if (fails("ProcessInput")) {
        return failure;
    }
    const std::string call = "ProcessInput " + std::to_string(stream);
    if (!outputType_) {
        violated(call + " before the formats");
        return dmoError(DMO_E_TYPE_NOT_SET);
    }
    if (stream > 1) {
        violated(call + ": no such stream");
        return dmoError(DMO_E_INVALIDSTREAMINDEX);
    }
    // A held microphone buffer, or pieces still owed, means the last frame's output was not all
    // taken.
    if (incomplete_ || mic_ != nullptr) {
        violated(call + " before the output was all taken");
        return dmoError(DMO_E_NOTACCEPTING);
    }
    const DWORD stamped = DMO_INPUT_DATA_BUFFERF_TIME | DMO_INPUT_DATA_BUFFERF_TIMELENGTH;
    // 100'000 units of 100 ns is 10 ms.
    if ((flags & stamped) != stamped || length != 100'000) {
        violated(call + ": not stamped as 10 ms");
    }
    DWORD bytes = 0;
    if (buffer == nullptr || FAILED(buffer->GetBufferAndLength(nullptr, &bytes)) ||
        bytes != kFrameBytes) {
        violated(call + ": " + std::to_string(bytes) + " bytes, not 10 ms");
        return E_INVALIDARG;
    }
    // The extra reference keeps the buffer alive until ProcessOutput reads it; releaseInputs gives
    // it back.
    buffer->AddRef();
    if (stream == dsp::kReferenceStream) {
        // A second reference frame replaces the first and releases it.
        if (reference_ != nullptr) {
            violated("two reference frames in a row");
            reference_->Release();
        }
        reference_ = buffer;
        referenceTime_ = time;
        return S_OK;
    }
    // A microphone frame without a reference is still taken; its output is then the microphone
    // alone.
    if (reference_ == nullptr) {
        violated("a microphone frame without its reference before it");
    } else if (referenceTime_ != time) {
        violated("reference stamped " + std::to_string(referenceTime_) + ", microphone " +
                 std::to_string(time));
    }
    mic_ = buffer;
    micTimes.push_back(time);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeVoiceDsp::ProcessOutput(DWORD, DWORD count,
                                                      DMO_OUTPUT_DATA_BUFFER* buffers,
                                                      DWORD* status) {
    *status = 0;
    if (fails("ProcessOutput")) {
        return failure;
    }
    if (count != 1 || buffers[0].pBuffer == nullptr) {
        violated("ProcessOutput without the one output buffer");
        return E_INVALIDARG;
    }
    DMO_OUTPUT_DATA_BUFFER& out = buffers[0];
    out.dwStatus = 0;
    // The whole frame is worked out in the first call after its input. Later calls only give out
    // the rest.
    if (mic_ != nullptr) {
        // Read only now, from the buffers kept since ProcessInput.
        BYTE* micBytes = nullptr;
        mic_->GetBufferAndLength(&micBytes, nullptr);
        BYTE* referenceBytes = nullptr;
        if (reference_ != nullptr) {
            reference_->GetBufferAndLength(&referenceBytes, nullptr);
        }
        output_.assign(aec::kFrame, 0);
        for (std::size_t i = 0; i < aec::kFrame; ++i) {
            std::int16_t mic = 0;
            std::int16_t reference = 0;
            std::memcpy(&mic, micBytes + 2 * i, 2);
            if (referenceBytes != nullptr) {
                std::memcpy(&reference, referenceBytes + 2 * i, 2);
            }
            output_[i] = saturated(mic - reference);
        }
        releaseInputs();
        given_ = 0;
        piece_ = 0;
        // With no pieces, the frame's output is dropped and S_FALSE is returned.
        incomplete_ = !outputPieces.empty();
    }
    if (!incomplete_) {
        return S_FALSE;
    }
    BYTE* bytes = nullptr;
    DWORD length = 0;
    DWORD capacity = 0;
    out.pBuffer->GetBufferAndLength(&bytes, &length);
    out.pBuffer->GetMaxLength(&capacity);
    // Each call gives the current piece, capped by the whole samples that fit in the buffer. With
    // pieces {100, 60}, the first call gives samples 0 to 99 flagged incomplete and the second
    // gives 100 to 159. A short buffer still uses up the piece, but given_ moves on only by what
    // was written.
    const DWORD samples = std::min(outputPieces[piece_], (capacity - length) / 2);
    for (DWORD i = 0; i < samples; ++i, ++given_) {
        // Past the frame's samples the output is silence.
        const std::int16_t sample = given_ < output_.size() ? output_[given_] : 0;
        std::memcpy(bytes + length + 2 * i, &sample, 2);
    }
    // Samples are appended after the buffer's current length, so data already in it is kept.
    out.pBuffer->SetLength(length + 2 * samples);
    incomplete_ = ++piece_ < outputPieces.size();
    if (incomplete_) {
        out.dwStatus = DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
    }
    return S_OK;
}

// Releases and nulls both held inputs; called once a frame's output is made, and by the
// destructor.
void FakeVoiceDsp::releaseInputs() {
    for (IMediaBuffer** held : {&reference_, &mic_}) {
        if (*held != nullptr) {
            (*held)->Release();
            *held = nullptr;
        }
    }
}

} // namespace dualcap::test
