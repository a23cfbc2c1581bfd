#pragma once
// Where the copied audio of an edit's working file begins in its source. The
// Matroska work files keep milliseconds: AC-3 that starts 5.333 ms before its
// first picture in a program stream's 90 kHz ticks reads 5 ms there, and a
// delivery on finer clocks would keep that third of a millisecond between
// sound and pictures from its first picture to its last. The first packet of
// a copied coded audio stream is one of the source's own packets: it is found
// among them by its place against the first picture, and its own time goes
// to the writer beside the pictures' (DeliveredPictureTimes::audio_starts).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "media/copy/delivered_picture_times.h"

namespace veltrane::media::copy {

// Fills `table.audio_starts` for `working` (the file a delivery is written
// from), whose first picture is the source picture at `table.times[0]`: each
// coded audio stream of it that copies the source's audio stream of the same
// rank among `streams` (the source's streams the working file holds, in
// order; empty: all of them) gets its first packet's own time in the source,
// on its stream's clock, where exactly one source packet lies within the
// rounding of the working file's milliseconds of it. Nothing for interleaved
// PCM (cut at its samples), for a stream whose codec or rate differs from its
// source's (converted), or where the files cannot be read.
void find_delivered_audio_starts(const std::string& source, const std::filesystem::path& working,
                                 const std::vector<std::uint64_t>& streams, DeliveredPictureTimes& table);

}  // namespace veltrane::media::copy
