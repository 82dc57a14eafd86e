/*
 * Implements the COM buffer over a fixed heap block. create hands out the first reference,
 * QueryInterface and AddRef add more, and the final Release frees the object. SetLength records
 * how many bytes hold data, and the DSP reads block and length back together.
 */
#include "aec/media_buffer.h"

namespace dualcap::aec {

MediaBuffer* MediaBuffer::create(DWORD capacity) {
    return new MediaBuffer(capacity);
}

MediaBuffer::MediaBuffer(DWORD capacity)
    : bytes_(std::make_unique<BYTE[]>(capacity)), capacity_(capacity) {}

HRESULT STDMETHODCALLTYPE MediaBuffer::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (iid == IID_IUnknown || iid == IID_IMediaBuffer) {
        *object = static_cast<IMediaBuffer*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE MediaBuffer::AddRef() {
    return ++references_;
}

ULONG STDMETHODCALLTYPE MediaBuffer::Release() {
    // The count is read once into left, so deleting this never touches a member afterwards.
    const ULONG left = --references_;
    if (left == 0) {
        delete this;
    }
    return left;
}

HRESULT STDMETHODCALLTYPE MediaBuffer::SetLength(DWORD length) {
    // The length cannot exceed the block, so a DSP never reads beyond it.
    if (length > capacity_) {
        return E_INVALIDARG;
    }
    length_ = length;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE MediaBuffer::GetMaxLength(DWORD* capacity) {
    if (capacity == nullptr) {
        return E_POINTER;
    }
    *capacity = capacity_;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE MediaBuffer::GetBufferAndLength(BYTE** bytes, DWORD* length) {
    // Either output may be null to skip it, but not both.
    if (bytes == nullptr && length == nullptr) {
        return E_POINTER;
    }
    if (bytes != nullptr) {
        *bytes = bytes_.get();
    }
    if (length != nullptr) {
        *length = length_;
    }
    return S_OK;
}

} // namespace dualcap::aec
