#pragma once
// The way back of the Dolby E bridge: the bridge track of a Matroska work file
// (Dolby E, or 24-bit PCM tagged as carrying Dolby E), whose packets are
// SMPTE 337M bursts, written out again as a raw 16-bit little-endian carrier
// file, one burst after another, and proven by reading the written carrier
// back and comparing every burst's payload with what was copied. Nothing is
// decoded. The byte-by-byte payload hash of both sides runs on two threads
// beside the copy: the copied bytes are hashed after each write, and the
// carrier is read back just behind the writer.
//
// The carrier is written into a work file beside the output and moved over
// the output only when the report passed, so whatever stood there survives
// every failure; an output that names the input is refused first.

#include <string>

#include "media/convert/dolby_e_bridge_report.h"

namespace veltrane::media::convert {

// The bridge's report, or its refusal.
DolbyEBridgeReport restore_dolby_e_s337m(const std::string& input, const std::string& output);

}  // namespace veltrane::media::convert
