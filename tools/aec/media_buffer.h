#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <mediaobj.h>

#include <atomic>
#include <memory>

namespace dualcap::aec {

// A block of memory that a DSP reads a frame from or writes one into. Reference counted as
// COM has it: a DSP may hold on to an input buffer past ProcessInput, so each lives until
// its last Release.
class MediaBuffer final : public IMediaBuffer {
public:
    // Empty, holding up to `capacity` bytes; the caller owns the one reference.
    static MediaBuffer* create(DWORD capacity);

    BYTE* data() { return bytes_.get(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE SetLength(DWORD length) override;
    HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* capacity) override;
    HRESULT STDMETHODCALLTYPE GetBufferAndLength(BYTE** bytes, DWORD* length) override;

private:
    explicit MediaBuffer(DWORD capacity);
    ~MediaBuffer() = default;

    std::atomic<ULONG> references_{1};
    std::unique_ptr<BYTE[]> bytes_;
    DWORD capacity_;
    DWORD length_ = 0;
};

} // namespace dualcap::aec
