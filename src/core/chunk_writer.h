#pragma once

#include "core/capture_source.h"
#include "core/output_sink.h"

#include <cstdint>
#include <span>

namespace dualcap {

// Tag byte, then the payload length in bytes as unsigned 32-bit little-endian.
inline constexpr UINT32 kChunkHeaderSize = 5;

// Writes one chunk: header and samples (16-bit little-endian), whole and apart from the
// other source's chunks. Returns once the chunk has gone out or the output has ended for
// good (the sink's `end`, which then also signals its `ended` event).
// - Partial writes are continued at once.
// - A failure that may pass, and a write that takes nothing, are tried again about a
//   millisecond later. The wait happens without the sink's lock, so the other source is
//   never held up by it for more than one attempt.
// - A failure ends the output: at once for a reader gone or a full disk; for any other,
//   once it has lasted 100 tries.
// Once the output has ended, nothing more is written. What was written is whole chunks,
// followed at most by one chunk cut short.
void writeChunk(OutputSink& sink, SourceTag tag, std::span<const std::int16_t> samples);

} // namespace dualcap
