/*
 * Reads a stream of chunks, each a 5-byte header followed by its samples, and hands every complete
 * chunk to a callback. It stops at the first short read or impossible header. `StreamEnd.clean`
 * becomes false as soon as a header starts and becomes true again only after that chunk has been
 * handed on, so an end between chunks is clean.
 */
#include "stream/stream_reader.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace dualcap::tools {
namespace {

// Reads the payload in steps, so that a corrupt header's length costs memory only as far
// as the stream really goes. False if the stream ends first.
bool readPayload(std::istream& in, std::uint32_t length, std::vector<std::int16_t>& samples) {
    constexpr std::size_t kStepBytes = 64 * 1024;
    samples.clear();
    // Each step is even, because `length` is even and so is `kStepBytes`, which means `have`
    // always falls on a whole sample. For example, 100000 bytes arrive as 65536 and then 34464.
    for (std::size_t have = 0; have < length;) {
        const std::size_t step = std::min<std::size_t>(length - have, kStepBytes);
        samples.resize((have + step) / 2);
        in.read(reinterpret_cast<char*>(samples.data()) + have, static_cast<std::streamsize>(step));
        if (static_cast<std::size_t>(in.gcount()) < step) {
            return false;
        }
        have += step;
    }
    return true;
}

} // namespace

StreamEnd readStream(std::istream& in, const ChunkHandler& onChunk) {
    StreamEnd end;
    std::vector<std::int16_t> samples;
    for (;;) {
        unsigned char header[5];
        in.read(reinterpret_cast<char*>(header), sizeof header);
        const auto got = static_cast<std::size_t>(in.gcount());
        // Ending exactly at a chunk boundary keeps `offset` at the byte where the next chunk would
        // have started.
        if (got == 0) {
            return end;
        }
        end.clean = false;
        if (got < sizeof header) {
            end.truncated = true;
            end.problem = "the stream ends inside a chunk header";
            return end;
        }
        std::uint32_t length = 0;
        // Bytes 1 to 4 hold the length little-endian, and `header[4]` becomes the most significant
        // byte.
        for (int i = 4; i >= 1; --i) {
            length = length << 8 | header[i];
        }
        if (header[0] > 1) {
            end.problem = "unknown source tag " + std::to_string(header[0]);
            return end;
        }
        if (length == 0 || length % 2 != 0 || length > kMaxPayloadBytes) {
            end.problem = "impossible payload length " + std::to_string(length);
            return end;
        }
        if (!readPayload(in, length, samples)) {
            end.truncated = true;
            end.problem = "the stream ends inside a chunk's samples";
            return end;
        }
        // Samples are little-endian in the stream, as in memory on every platform we build for.
        onChunk(header[0], samples);
        end.clean = true;
        end.offset += sizeof header + length;
    }
}

std::istream* openStream(const std::string& name, std::ifstream& file, const char* tool) {
    if (name != "-") {
        file.open(name, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "%s: cannot open %s\n", tool, name.c_str());
            return nullptr;
        }
        return &file;
    }
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    // Lets `std::cin` buffer without keeping step with C stdio.
    std::ios::sync_with_stdio(false);
    return &std::cin;
}

} // namespace dualcap::tools
