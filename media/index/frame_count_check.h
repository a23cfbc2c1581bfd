#pragma once
// The frame count a caller gives for a source, held against the source's own:
// the frames of its first video stream by its index. An edit cut with
// another count would take frames that are not there, or quietly drop the last
// ones, so every edit request is refused when the two differ.

#include <cstdint>
#include <optional>
#include <string>

#include "media/index/source_session.h"

namespace veltrane::media::index {

// "The frame count given (G) differs from the source's C frames".
std::string frame_count_mismatch(std::uint64_t given, std::uint64_t counted);

// "the frame range from F to E ends past the source's C frames: the end frame
// must be at most C": the one sentence of every range request that reaches
// past the source's last frame.
std::string range_past_end_sentence(std::uint64_t first_frame, std::uint64_t end_frame, std::uint64_t counted);

// The frames of the first video stream, read through the session: from the
// decoded index the session holds or a current cache of it, else from the
// packet timeline where the packets stand for the pictures, else from the
// decoded index built once; none when no index can be made.
std::optional<std::uint64_t> session_frame_count(const SourceSession& session);

// The sentence refusing a source whose first video stream holds no coded
// picture at all (a file cut off after its headers): nothing of it can be
// exported. None when a picture is found, or when the source does not open or
// has no video stream (the caller's own steps then name what fails).
std::optional<std::string> pictureless_source_refusal(const SourceSession& session);

// Why a source's frames cannot be counted where the file is cut: the
// sentence of a file cut short of what its index or header names
// (local_input_failure), else pictureless_source_refusal; none when neither
// tells (an empty file, one that is no media).
std::optional<std::string> cut_source_refusal(const SourceSession& session);

// The mismatch sentence when `given` differs from the source's count; when the
// source cannot be counted, pictureless_source_refusal; none when they agree
// or an uncounted source has pictures (the caller's own steps then name what
// fails). A current cached index is read whole and held by the session for the
// edit's later steps.
std::optional<std::string> frame_count_refusal(const SourceSession& session, std::uint64_t given);

}  // namespace veltrane::media::index
