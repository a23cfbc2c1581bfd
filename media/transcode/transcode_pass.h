#pragma once
// What follows one pass of a video range transcode. Pure: the pass gathers
// the facts, this decides.

#include "media/transcode/video_transform_report.h"

namespace veltrane::media::transcode {

// The two things a pass may be redone without.
struct TranscodePassFlags {
  bool allow_seek = true;
  bool allow_hardware_decode = true;
};

// How one pass's decode loop ended.
struct TranscodePassFacts {
  bool hardware_decoding = false;  // hardware decoding was attempted and a device really opened
  bool frame_map = false;          // the pass seeked through a frame map
  bool seek_failed = false;        // the seek to the map's first timestamp failed (nothing decoded)
  bool loop_failed = false;
  bool numbering_mismatch = false;
  bool range_complete = false;     // every picture of the range was selected
};

enum class TranscodePassEnd { finish, failed, next_pass };

struct TranscodePassDecision {
  TranscodePassEnd end = TranscodePassEnd::failed;
  TranscodePassFlags next;  // the flags of the next pass (one cleared) for next_pass
};

// A hardware-decoded pass that fell short is redone in software; a pass
// through a frame map whose seek failed, whose numbering disagreed with the
// map or that fell short is redone from the file's start; a complete loop
// finishes; anything else fails. Each new pass clears a flag that was set, so
// a transcode runs at most three passes.
TranscodePassDecision decide_transcode_pass(TranscodePassFlags flags, const TranscodePassFacts& facts);

}  // namespace veltrane::media::transcode
