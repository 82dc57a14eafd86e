#pragma once

#include "aec/dmo_canceller.h"

#include <mediaerr.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace dualcap::test {

// DMO_E_ codes, which MinGW's headers spell as plain unsigned numbers.
template <class Code>
constexpr HRESULT dmoError(Code code) {
    return static_cast<HRESULT>(code);
}

// The platform's Voice Capture DSP in filter mode, where it cannot be had (Wine has none).
// It holds the caller to the DSP's documented use and notes each breach in `violations`:
// settings before formats, the system and source modes before anything else and the
// feature mode before its features, the right streams and format, 10 ms input buffers
// stamped with their time, each microphone frame after the reference frame of the same
// time, and the output taken until it is no longer incomplete before more goes in. Like a
// DSP it may keep the input buffers until it gives their output.
// Its "cancellation" is the microphone less the reference, so that a test sees which
// stream each went in.
class FakeVoiceDsp final : public IMediaObject, public IPropertyStore {
public:
    FakeVoiceDsp() = default;
    ~FakeVoiceDsp();
    FakeVoiceDsp(const FakeVoiceDsp&) = delete;
    FakeVoiceDsp& operator=(const FakeVoiceDsp&) = delete;

    // The call that fails, and how: "QueryInterface" (for the settings), "SetValue",
    // "SetInputType 0", "SetInputType 1", "SetOutputType", "AllocateStreamingResources",
    // "ProcessInput", "ProcessOutput".
    std::string failAt;
    HRESULT failure = E_FAIL;
    // How each frame's output is given: the samples of each ProcessOutput in turn, all but
    // the last flagged incomplete. Beyond the frame's 160 they are silence; short of them,
    // the rest is dropped. None: nothing comes out at all.
    std::vector<DWORD> outputPieces{aec::kFrame};

    struct Setting {
        VARTYPE type = VT_EMPTY;
        LONG value = 0;
        bool operator==(const Setting&) const = default;
    };
    // What each setting was set to, by property id.
    std::map<DWORD, Setting> settings;
    std::vector<std::string> violations;
    // The time stamp of each microphone frame.
    std::vector<REFERENCE_TIME> micTimes;
    // References held by others than the test that owns the fake.
    ULONG references() const { return references_ - 1; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override { return --references_; }

    // IMediaObject
    HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* inputs, DWORD* outputs) override;
    HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetInputType(DWORD, DWORD, DMO_MEDIA_TYPE*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetOutputType(DWORD, DWORD, DMO_MEDIA_TYPE*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetInputType(DWORD stream, const DMO_MEDIA_TYPE* type,
                                           DWORD flags) override;
    HRESULT STDMETHODCALLTYPE SetOutputType(DWORD stream, const DMO_MEDIA_TYPE* type,
                                            DWORD flags) override;
    HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD, DMO_MEDIA_TYPE*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD, DMO_MEDIA_TYPE*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetInputSizeInfo(DWORD, DWORD*, DWORD*, DWORD*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetOutputSizeInfo(DWORD, DWORD*, DWORD*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetInputMaxLatency(DWORD, REFERENCE_TIME*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetInputMaxLatency(DWORD, REFERENCE_TIME) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Flush() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Discontinuity(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AllocateStreamingResources() override;
    HRESULT STDMETHODCALLTYPE FreeStreamingResources() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ProcessInput(DWORD stream, IMediaBuffer* buffer, DWORD flags,
                                           REFERENCE_TIME time, REFERENCE_TIME length) override;
    HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD flags, DWORD count,
                                            DMO_OUTPUT_DATA_BUFFER* buffers,
                                            DWORD* status) override;
    HRESULT STDMETHODCALLTYPE Lock(LONG) override { return E_NOTIMPL; }

    // IPropertyStore
    HRESULT STDMETHODCALLTYPE GetCount(DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetAt(DWORD, PROPERTYKEY*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY, PROPVARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY key, REFPROPVARIANT value) override;
    HRESULT STDMETHODCALLTYPE Commit() override { return S_OK; }

private:
    bool fails(const std::string& call) const { return failAt == call; }
    void violated(std::string what) { violations.push_back(std::move(what)); }
    bool checkType(const std::string& call, const DMO_MEDIA_TYPE* type, DWORD flags);
    void releaseInputs();

    ULONG references_ = 1;
    bool typesStarted_ = false;
    bool inputTypes_[2] = {false, false};
    bool outputType_ = false;
    // The frame's inputs, held until its output is made.
    IMediaBuffer* reference_ = nullptr;
    REFERENCE_TIME referenceTime_ = 0;
    IMediaBuffer* mic_ = nullptr;
    // The frame's output, and the pieces of it given so far.
    std::vector<std::int16_t> output_;
    std::size_t given_ = 0;
    std::size_t piece_ = 0;
    bool incomplete_ = false;
};

} // namespace dualcap::test
