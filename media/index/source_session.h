#pragma once
// One open of a source for a whole request. A request that reads its source
// many times over (analysis, copy, encodes, joins, audits) opens the name once:
// the session holds that descriptor with the file's fingerprint and state, and
// every later step reads through the descriptor, so a file renamed over the
// name while the request runs is never read, and each step costs no further
// open of the name (a round trip on a network drive).
//
// Every later step reads the descriptor's own `/proc/self/fd/N` name; the
// fingerprint and the guard's baseline are one state of that descriptor, taken
// before its first read; a decoded index cache it read whole is held for the
// request's later steps, so the file is checked and read once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/source_identity.h"
#include "media/index/frame_pts_index.h"
#include "media/index/source_fingerprint.h"
#include "media/index/video_frame_index.h"
#include "platform/files.h"

namespace veltrane::media::index {

// The reason every writer gives when its source changed while it read it.
inline constexpr std::string_view kSourceChanged = "source changed during export";

// The index caches a session has read, shared by its copies (source_session.cpp).
struct SessionIndexCaches;

struct SourceSession {
  std::filesystem::path path;  // the name the request gave
  // What every later step opens: the descriptor's own name, or `path` itself
  // when the name could not be opened (the step's own open then names the failure).
  std::string read_path;
  std::optional<SourceFingerprint> fingerprint;        // empty when it could not be taken
  std::shared_ptr<const platform::ReadOnlyFile> file;  // the descriptor; empty when the name did not open
  std::optional<platform::OpenFileState> opened;       // the file's state before its first read
  // What the request read of the source's index caches, for its later steps:
  // a cache checked and read whole once serves every step after it. Empty in
  // a session not made by open_source_session (each step then reads the file).
  std::shared_ptr<SessionIndexCaches> caches;
};

// Opens `source` once: its fingerprint (whose descriptor later fingerprints of
// the same file reuse) and its state. Never fails: a name that cannot be opened
// gives a session without a descriptor.
SourceSession open_source_session(const std::filesystem::path& source);

// True when the name still names the file the session opened and that file has
// the size, last-write time and change time it had then (nothing to compare:
// true). The change time tells a rewrite in place whose writer put the
// last-write time back.
bool source_unchanged(const SourceSession& session);

// What a refusal of a source changed under the session says: kSourceChanged,
// and after it, where the file grew while it was read (a recording still being
// written), the sentence saying so (source_growth_sentence). Every reader
// that refuses a changed source gives this text, so a growing file is named
// alike by every mode.
std::string source_change_reason(const SourceSession& session);

// The source's identity as the session opened it: its size and time from the
// session's first observation, its blocks read through the session's
// descriptor. Without a descriptor, the identity of the name, which throws
// core::SourceIdentity's own errors.
core::SourceIdentity session_identity(const SourceSession& session);

// The presentation-timestamp payload of the video stream with `ordinal`, from
// its cache or built (decoded form allowed), read through the session and
// keyed by the session's fingerprint; the error "input open failed" without one.
// A caller loads it once and queries the value as often as it likes.
FramePtsBuild load_session_frame_pts(const SourceSession& session, std::uint64_t ordinal);

// The decoded frame index of the video stream with `ordinal` in the same way:
// from its cache or built, through the session, keyed by its fingerprint; the
// "video-frame-index-v2" error "input open failed" without one.
DecodedIndexBuild load_session_decoded_index(const SourceSession& session, std::uint64_t ordinal);

// The current decoded frame index cache of the video stream with `ordinal`,
// keyed by the session's fingerprint: checked and read once per session, then
// held for its later calls. Null when there is no current cache (nothing is
// built and nothing held, so a later call looks again) or no fingerprint.
std::shared_ptr<const DecodedFrameIndex> session_cached_decoded_index(const SourceSession& session,
                                                                      std::uint64_t ordinal);

// The same when a step before this one already read it; never reads the file.
std::shared_ptr<const DecodedFrameIndex> held_decoded_index(const SourceSession& session, std::uint64_t ordinal);

}  // namespace veltrane::media::index
