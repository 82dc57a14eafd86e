#include "aec/dmo_canceller.h"

#include "aec/media_buffer.h"

#include <mmreg.h>
#include <uuids.h>
#include <wmcodecdsp.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace dualcap::aec {
namespace {

constexpr DWORD kFrameBytes = kFrame * sizeof(std::int16_t);
// Time as DMO buffers carry it, in units of 100 ns: 625 to a sample at 16 kHz, exactly.
constexpr REFERENCE_TIME kTimePerSample = 10'000'000 / 16000;
constexpr REFERENCE_TIME kFrameTime = static_cast<REFERENCE_TIME>(kFrame) * kTimePerSample;

std::string hrLine(const char* what, HRESULT hr) {
    char line[80];
    std::snprintf(line, sizeof line, "%s (hr=0x%08lX)", what,
                  static_cast<unsigned long>(static_cast<std::uint32_t>(hr)));
    return line;
}

std::string unavailable(HRESULT hr) {
    return hrLine("echo canceller unavailable", hr);
}

HRESULT setInteger(IPropertyStore& settings, const PROPERTYKEY& key, LONG value) {
    PROPVARIANT variant;
    PropVariantInit(&variant);
    variant.vt = VT_I4;
    variant.lVal = value;
    return settings.SetValue(key, variant);
}

HRESULT setSwitch(IPropertyStore& settings, const PROPERTYKEY& key, bool on) {
    PROPVARIANT variant;
    PropVariantInit(&variant);
    variant.vt = VT_BOOL;
    variant.boolVal = on ? VARIANT_TRUE : VARIANT_FALSE;
    return settings.SetValue(key, variant);
}

// Filter mode, so that we hand it the two sources ourselves; the system mode first, as the
// DSP's documentation asks. Noise suppression and gain control would change the near voice
// that the filter exists to keep as it was. Echo suppression, the pass over what the
// cancellation leaves, belongs to the cancelling: its documented default is none, so we ask
// for one pass, the lighter of the two it offers.
HRESULT applySettings(IPropertyStore& settings) {
    HRESULT hr = setInteger(settings, dsp::kSystemMode, dsp::kSingleChannelAec);
    if (SUCCEEDED(hr)) {
        hr = setSwitch(settings, dsp::kSourceMode, false);
    }
    if (SUCCEEDED(hr)) {
        hr = setSwitch(settings, dsp::kFeatureMode, true);
    }
    if (SUCCEEDED(hr)) {
        hr = setInteger(settings, dsp::kNoiseSuppression, 0);
    }
    if (SUCCEEDED(hr)) {
        hr = setSwitch(settings, dsp::kGainControl, false);
    }
    if (SUCCEEDED(hr)) {
        hr = setInteger(settings, dsp::kEchoSuppression, 1);
    }
    return hr;
}

// 16 kHz mono 16-bit PCM, the stream's own samples, for both inputs and the output.
HRESULT setFormats(IMediaObject& dsp) {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 1;
    format.nSamplesPerSec = 16000;
    format.wBitsPerSample = 16;
    format.nBlockAlign = 2;
    format.nAvgBytesPerSec = 32000;
    format.cbSize = 0;
    DMO_MEDIA_TYPE type{};
    type.majortype = MEDIATYPE_Audio;
    type.subtype = MEDIASUBTYPE_PCM;
    type.bFixedSizeSamples = TRUE;
    type.bTemporalCompression = FALSE;
    type.lSampleSize = format.nBlockAlign;
    type.formattype = FORMAT_WaveFormatEx;
    type.cbFormat = sizeof format;
    type.pbFormat = reinterpret_cast<BYTE*>(&format);
    HRESULT hr = dsp.SetInputType(dsp::kMicStream, &type, 0);
    if (SUCCEEDED(hr)) {
        hr = dsp.SetInputType(dsp::kReferenceStream, &type, 0);
    }
    if (SUCCEEDED(hr)) {
        hr = dsp.SetOutputType(0, &type, 0);
    }
    return hr;
}

class DmoCanceller final : public Canceller {
public:
    DmoCanceller(IMediaObject& dsp, MediaBuffer& output) : dsp_(dsp), output_(output) {
        dsp_.AddRef();
    }
    ~DmoCanceller() override {
        output_.Release();
        dsp_.Release();
        if (leavesApartment_) {
            CoUninitialize();
        }
    }
    DmoCanceller(const DmoCanceller&) = delete;
    DmoCanceller& operator=(const DmoCanceller&) = delete;

    // For the canceller that joined COM's apartment to make its DSP: it leaves once the DSP
    // is released.
    void leaveApartmentAtEnd() { leavesApartment_ = true; }

    bool process(std::int64_t index, std::span<const std::int16_t, kFrame> mic,
                 std::span<const std::int16_t, kFrame> reference,
                 std::span<std::int16_t, kFrame> out) override {
        // Both under the microphone frame's time, since the filter has lined them up; the
        // reference first, so that the DSP has it by the time it cancels the microphone frame.
        const REFERENCE_TIME time = index * kTimePerSample;
        HRESULT hr = input(dsp::kReferenceStream, time, reference);
        if (SUCCEEDED(hr)) {
            hr = input(dsp::kMicStream, time, mic);
        }
        if (FAILED(hr)) {
            return fail(hrLine("echo canceller failed", hr));
        }
        return collect(out);
    }

    std::size_t latency() const override { return 0; }

    std::string failure() const override { return failure_; }

private:
    bool fail(std::string line) {
        failure_ = std::move(line);
        return false;
    }

    // A buffer of its own for every frame: the DSP may keep one past the call.
    HRESULT input(DWORD stream, REFERENCE_TIME time, std::span<const std::int16_t, kFrame> frame) {
        MediaBuffer* buffer = MediaBuffer::create(kFrameBytes);
        std::memcpy(buffer->data(), frame.data(), kFrameBytes);
        buffer->SetLength(kFrameBytes);
        const HRESULT hr = dsp_.ProcessInput(
            stream, buffer, DMO_INPUT_DATA_BUFFERF_TIME | DMO_INPUT_DATA_BUFFERF_TIMELENGTH, time,
            kFrameTime);
        buffer->Release();
        return hr;
    }

    // Takes the frame's output, in as many pieces as the DSP gives it (it flags all but the
    // last incomplete). We take the DSP to give back each 10 ms as it takes them: in echo
    // cancellation its own frame is 160 samples, our frame. Were it to hold output back to
    // give it later, what came out for a frame would no longer be that frame, and the
    // filter's timeline would slip; with nothing to fill the gap but the microphone as it
    // was, echo and all, a frame short or long is a failure, never a pass-through.
    bool collect(std::span<std::int16_t, kFrame> out) {
        DWORD filled = 0;
        for (;;) {
            output_.SetLength(0);
            DMO_OUTPUT_DATA_BUFFER buffer{};
            buffer.pBuffer = &output_;
            DWORD status = 0;
            const HRESULT hr = dsp_.ProcessOutput(0, 1, &buffer, &status);
            if (FAILED(hr)) {
                return fail(hrLine("echo canceller failed", hr));
            }
            BYTE* bytes = nullptr;
            DWORD length = 0;
            output_.GetBufferAndLength(&bytes, &length);
            if (filled + length > kFrameBytes) {
                return fail(shortOrLong(filled + length));
            }
            std::memcpy(reinterpret_cast<BYTE*>(out.data()) + filled, bytes, length);
            filled += length;
            const bool more = (buffer.dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE) != 0;
            // A piece that brings nothing while more is promised would have us ask forever.
            if (!more || length == 0) {
                break;
            }
        }
        if (filled != kFrameBytes) {
            return fail(shortOrLong(filled));
        }
        return true;
    }

    static std::string shortOrLong(DWORD bytes) {
        return "echo canceller failed (the DSP gave " + std::to_string(bytes / 2) +
               " samples for a frame of " + std::to_string(kFrame) + ")";
    }

    IMediaObject& dsp_;
    MediaBuffer& output_;
    bool leavesApartment_ = false;
    std::string failure_;
};

std::unique_ptr<DmoCanceller> setUp(IMediaObject& dsp, std::string& error) {
    IPropertyStore* settings = nullptr;
    HRESULT hr = dsp.QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&settings));
    if (SUCCEEDED(hr)) {
        hr = applySettings(*settings);
        settings->Release();
    }
    // The settings go in before the formats: the DSP fixes its streams by them.
    if (SUCCEEDED(hr)) {
        hr = setFormats(dsp);
    }
    if (SUCCEEDED(hr)) {
        hr = dsp.AllocateStreamingResources();
    }
    if (FAILED(hr)) {
        error = unavailable(hr);
        return nullptr;
    }
    return std::make_unique<DmoCanceller>(dsp, *MediaBuffer::create(kFrameBytes));
}

} // namespace

std::unique_ptr<Canceller> makeDmoCanceller(IMediaObject* dsp, std::string& error) {
    return setUp(*dsp, error);
}

std::unique_ptr<Canceller> makeCanceller(std::string& error) {
    // An apartment this thread is in already, of either kind, will do.
    const HRESULT joined = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(joined) && joined != RPC_E_CHANGED_MODE) {
        error = unavailable(joined);
        return nullptr;
    }
    IMediaObject* dsp = nullptr;
    const HRESULT made = CoCreateInstance(CLSID_CWMAudioAEC, nullptr, CLSCTX_INPROC_SERVER,
                                          IID_IMediaObject, reinterpret_cast<void**>(&dsp));
    std::unique_ptr<DmoCanceller> canceller;
    if (SUCCEEDED(made)) {
        canceller = setUp(*dsp, error);
        dsp->Release();
    } else {
        error = unavailable(made);
    }
    // S_OK and S_FALSE alike are to be balanced.
    if (SUCCEEDED(joined)) {
        if (!canceller) {
            CoUninitialize();
        } else {
            canceller->leaveApartmentAtEnd();
        }
    }
    return canceller;
}

} // namespace dualcap::aec
