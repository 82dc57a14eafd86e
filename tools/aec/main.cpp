// dualcap-aec: the microphone without the echo of what the speakers played.
//
//   dualcap | dualcap-aec [FILE | -] | recogniser
//
// Reads a dualcap stream (standard input when no file is given) and writes it again: the
// system source's chunks as they came, the microphone's with the system source's echo taken
// out, each sample at its own index. It finds where the echo lies by itself.

#include "aec/echo_filter.h"
#include "stream/interrupt.h"
#include "stream/stream_reader.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

using namespace dualcap;

namespace {

// A chunk as the stream spells it: tag, little-endian length, samples. Flushed by the caller
// once per chunk read, so that a live stream goes on as it comes.
void writeChunk(std::uint8_t tag, std::span<const std::int16_t> samples) {
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    const unsigned char header[5] = {
        tag, static_cast<unsigned char>(bytes), static_cast<unsigned char>(bytes >> 8),
        static_cast<unsigned char>(bytes >> 16), static_cast<unsigned char>(bytes >> 24)};
    std::fwrite(header, 1, sizeof header, stdout);
    std::fwrite(samples.data(), 2, samples.size(), stdout);
}

void say(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
}

} // namespace

int main(int argc, char** argv) {
    std::string input = "-";
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--version") {
            std::printf("dualcap-aec %s\n", DUALCAP_VERSION);
            return 0;
        }
        if (argument == "-h" || argument == "--help" ||
            (argument.size() > 1 && argument[0] == '-')) {
            std::fprintf(stderr, "usage: dualcap-aec [FILE | -] | --version\n");
            return 2;
        }
        input = argument;
    }

    std::string error;
#ifdef DUALCAP_AEC_SPEEX
    // The benchmark's build, with the library it measures the shipped one against.
    auto canceller = aec::makeSpeexCanceller();
#else
    auto canceller = aec::makeCanceller(error);
#endif
    if (!canceller) {
        say("error: " + error);
        return 1;
    }

    std::ifstream file;
    std::istream* in = tools::openStream(input, file, "dualcap-aec");
    if (in == nullptr) {
        return 1;
    }
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif

    aec::EchoFilter filter(std::move(canceller), writeChunk, say);
    // Windows ends the process from the console handler's thread, beside the reading one.
    std::mutex filtering;
    // Once its canceller has failed, the filter takes nothing more, and finishing says so.
    const auto finish = [&] {
        const bool finished = filter.finish();
        std::fflush(stdout);
        return finished ? 0 : 1;
    };
    if (in == &std::cin) {
        tools::finishOnInterrupt([&] {
            const std::lock_guard lock(filtering);
            return finish();
        });
    }
    const tools::StreamEnd end =
        tools::readStream(*in, [&](std::uint8_t tag, std::span<const std::int16_t> samples) {
            const std::lock_guard lock(filtering);
            filter.add(tag, samples);
            std::fflush(stdout);
        });
    const std::lock_guard lock(filtering);
    const int status = finish();
    if (!end.clean) {
        say("dualcap-aec: " + end.problem + ", at byte " + std::to_string(end.offset) +
            "; the chunks before it are written");
        return 1;
    }
    return status;
}
