#include "media/index/source_session.h"

#include <map>
#include <mutex>
#include <utility>

#include "core/paths.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/index/frame_index_cache.h"
#include "media/index/index_cache.h"
#include "media/index/index_text.h"

namespace veltrane::media::index {

struct SessionIndexCaches {
  std::mutex lock;
  std::map<std::uint64_t, std::shared_ptr<const DecodedFrameIndex>> decoded;  // by video ordinal
};

namespace {

// Why a session holds no fingerprint: its source, named, and what it is.
std::string unopened_source(const SourceSession& session) {
  const std::string fault = core::regular_file_fault(session.path);
  return "input " + session.path.string() + " " + (fault.empty() ? std::string("could not be read") : fault);
}

}  // namespace

SourceSession open_source_session(const std::filesystem::path& source) {
  SourceSession session;
  session.path = source;
  session.fingerprint = try_fingerprint(default_source_fingerprinter(), source);
  // The fingerprint's own observation, taken before its first read, is the
  // state the session holds the file to: a change while the fingerprint read
  // the file's head and tail is a change like any later one.
  if (session.fingerprint && session.fingerprint->file && session.fingerprint->observed) {
    session.file = session.fingerprint->file;
    session.opened = session.fingerprint->observed;
  } else if (auto opened = platform::ReadOnlyFile::open(source)) {
    session.file = std::make_shared<const platform::ReadOnlyFile>(std::move(*opened));
    session.opened = session.file->state();
  }
  if (session.opened) ffmpeg::note_held_input(session.opened->device, session.opened->inode, session.opened->size);
  const std::filesystem::path held = session.file ? ffmpeg::descriptor_read_path(session.file->descriptor())
                                                  : std::filesystem::path{};
  session.read_path = held.empty() ? source.string() : held.string();
  session.caches = std::make_shared<SessionIndexCaches>();
  return session;
}

bool source_unchanged(const SourceSession& session) {
  if (!session.opened) return true;
  // A truncation or a rewrite in place shows on the held file itself; a rename
  // over the name only on what the name resolves to now.
  if (session.file->state() != session.opened) return false;
  const auto named = platform::file_identity(session.path);
  return named && named->device == session.opened->device && named->inode == session.opened->inode;
}

std::string source_change_reason(const SourceSession& session) {
  std::string reason(kSourceChanged);
  const std::string growth =
      session.file ? source_growth_sentence(session.opened, session.file->state()) : std::string();
  if (!growth.empty()) reason += ": " + growth;
  return reason;
}

core::SourceIdentity session_identity(const SourceSession& session) {
  // A descriptor taken by the fingerprint is of a regular local file.
  if (session.fingerprint && session.fingerprint->file && session.opened) {
    return core::SourceIdentity::from_open_file(session.path, *session.file, *session.opened);
  }
  return core::SourceIdentity::from_file(session.path);
}

FramePtsBuild load_session_frame_pts(const SourceSession& session, std::uint64_t ordinal) {
  if (!session.fingerprint) {
    return {std::nullopt, index_error_report("video-frame-pts-index-v2", "input open failed", unopened_source(session))};
  }
  return load_or_build_frame_pts_payload(session.read_path, ordinal, true, *session.fingerprint);
}

DecodedIndexBuild load_session_decoded_index(const SourceSession& session, std::uint64_t ordinal) {
  if (!session.fingerprint) {
    return {std::nullopt, index_error_report("video-frame-index-v2", "input open failed", unopened_source(session))};
  }
  return load_or_build_decoded_frame_index(session.read_path, ordinal, *session.fingerprint);
}

std::shared_ptr<const DecodedFrameIndex> held_decoded_index(const SourceSession& session, std::uint64_t ordinal) {
  if (!session.caches) return nullptr;
  const std::lock_guard<std::mutex> guard(session.caches->lock);
  const auto held = session.caches->decoded.find(ordinal);
  return held == session.caches->decoded.end() ? nullptr : held->second;
}

std::shared_ptr<const DecodedFrameIndex> session_cached_decoded_index(const SourceSession& session,
                                                                      std::uint64_t ordinal) {
  if (!session.fingerprint) return nullptr;
  if (auto held = held_decoded_index(session, ordinal)) return held;
  auto loaded = cached_decoded_frame_index(*session.fingerprint, ordinal);
  if (!loaded) return nullptr;
  auto shared = std::make_shared<const DecodedFrameIndex>(std::move(*loaded));
  if (session.caches) {
    const std::lock_guard<std::mutex> guard(session.caches->lock);
    session.caches->decoded.emplace(ordinal, shared);
  }
  return shared;
}

}  // namespace veltrane::media::index
