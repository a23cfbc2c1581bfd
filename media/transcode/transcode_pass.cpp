/*
 * Turns the facts of one pass into finish, failed or another pass. The seek is tested first, then
 * hardware decoding, then the frame map, and the first branch that matches decides alone.
 */
#include "media/transcode/transcode_pass.h"

namespace veltrane::media::transcode {

TranscodePassDecision decide_transcode_pass(TranscodePassFlags flags, const TranscodePassFacts& facts) {
  const bool complete = !facts.loop_failed && !facts.numbering_mismatch && facts.range_complete;
  TranscodePassDecision decision;
  decision.next = flags;
  if (facts.seek_failed && flags.allow_seek) {
    decision.end = TranscodePassEnd::next_pass;
    decision.next.allow_seek = false;
  } else if (facts.hardware_decoding && flags.allow_hardware_decode) {
    decision.end = complete ? TranscodePassEnd::finish : TranscodePassEnd::next_pass;
    decision.next.allow_hardware_decode = complete;
  } else if (facts.frame_map && flags.allow_seek) {
    if (complete) {
      decision.end = TranscodePassEnd::finish;
    } else if (facts.numbering_mismatch || !facts.loop_failed) {
      // A loop that failed for a reason other than numbering keeps the default end, failed, and is
      // not redone.
      decision.end = TranscodePassEnd::next_pass;
      decision.next.allow_seek = false;
    }
  } else if (complete) {
    decision.end = TranscodePassEnd::finish;
  }
  return decision;
}

}  // namespace veltrane::media::transcode
