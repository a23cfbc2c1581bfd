#pragma once
// The audit of a segment join's output against its two inputs: packets in
// order and byte for byte (up to the parameter sets the join adds), sane
// timestamps, and pictures that decode.

#include <cstdint>
#include <memory>
#include <string>

#include "core/step_outcome.h"

struct AVPacket;
struct AVStream;

namespace veltrane::media::boundary {

// How the join's pictures are proven beside its packets.
enum class JoinPictures {
  // Decoded here: up to 512 expected frames the whole output, beyond that a
  // window around the join point.
  decoded,
  // Not decoded here: the join's packets are those of the file the join goes
  // into, whose own audit decodes each picture it needs once. Every packet is
  // compared whatever the length, and the output must hold exactly the
  // inputs' packets.
  by_output_audit,
};

// "join-validation-report-v1" with "status" "PASSED" or "FAILED VALIDATION",
// or a bare {"error":...} object when a file or the decoder cannot be opened.
// Up to 512 expected frames every packet is compared and the whole output
// decoded; above that the output's packets are counted and, where the frame
// timing allows a seek, only a window around the join point is decoded.
// Reads the three files only.
std::string validate_mkv_join(const std::string& first, const std::string& second, const std::string& output,
                              std::uint64_t expected_frames);
// The same audit as a value: passed, refused by the audit, or failed to run.
core::StepOutcome validate_mkv_join_outcome(const std::string& first, const std::string& second,
                                            const std::string& output, std::uint64_t expected_frames,
                                            JoinPictures pictures = JoinPictures::decoded);

// The JoinPictures::by_output_audit audit of a join's output that another
// reader reads anyway: that reader hands `take` each video packet of the
// output in file order, as read from `output` (the output's video stream), and
// `finish` gives the audit's outcome, the same as validate_mkv_join_outcome's
// over the same packets. Only the two inputs are opened here.
class JoinOutputAudit {
 public:
  JoinOutputAudit(const std::string& first, const std::string& second, std::uint64_t expected_frames,
                  const AVStream& output);
  JoinOutputAudit(const JoinOutputAudit&) = delete;
  JoinOutputAudit& operator=(const JoinOutputAudit&) = delete;
  ~JoinOutputAudit();

  void take(const AVPacket& packet);
  core::StepOutcome finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace veltrane::media::boundary
