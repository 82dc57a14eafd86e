#pragma once

#include "core/capture_source.h"
#include "core/output_sink.h"

namespace dualcap {

// On the entry thread, once capture runs: waits for what ends the process by itself, which
// is the output ending for good (the sink's `ended` event) or both sources ending by
// themselves (their `ended` events; one alone changes nothing). Then stops both sources,
// as a console control event does, says why on standard error if the sources have not, and
// returns the exit status: 0 when the reader has gone, 1 otherwise. All three events must
// exist.
int waitForTheEnd(OutputSink& sink, CaptureSource& mic, CaptureSource& system);

} // namespace dualcap
