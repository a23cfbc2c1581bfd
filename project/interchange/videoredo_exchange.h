#pragma once
// Edits exchanged with the outside editor VideoReDo: its project as a native
// project, a native project as its project, and its project wrapped in a batch
// job. VideoReDo's microsecond times become display frames, and back, through
// the frame map of the source's decoded frame index. Each exchange refuses
// before it writes anything, and no exchange writes onto a file it reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::project::interchange {

// The refusal of an output that is, under any name, one of the exchange's inputs.
inline constexpr std::string_view output_replaces_an_input = "output is the same file as an input";

struct VideoReDoImport {
  std::optional<std::string> refusal;  // why nothing was written
  // the refusal in a sentence naming the file, for a torn project; with a
  // failed save, why the project file was not written
  std::string detail;
  bool saved = false;
  std::uint64_t kept_segments = 0;
  std::uint64_t chapter_markers = 0;
};

// The VideoReDo project at `videoredo` as a native project saved at
// `project`: one source with every stream of the file, one segment per kept
// range on the first video stream, the chapter and scene markers as chapters.
VideoReDoImport import_videoredo_project(const std::filesystem::path& videoredo, const std::filesystem::path& project);

struct VideoReDoExport {
  std::optional<std::string> refusal;  // why nothing was written
  std::string detail;                  // the refusal in a sentence naming the file, where the word alone misleads
  bool nothing_to_export = false;      // no usable frame map or no kept range: nothing written, nothing to say
  bool written = false;
  std::uint64_t selections = 0;
  std::uint64_t chapter_markers = 0;
};

// The saved native project at `project` as a VideoReDo project written to
// `videoredo`: its first source, its kept segments as the scenes kept (scene
// mode) or the gaps between them as cuts, and its chapters below the frame
// count as markers.
VideoReDoExport export_videoredo_project(const std::filesystem::path& project, const std::filesystem::path& videoredo);

struct VideoReDoBatchCreation {
  std::optional<std::string> refusal;  // the reader's error, an output that is an input, or the writer's error
  // the refusal in a sentence naming the file, for a torn project or a batch
  // file that could not be written
  std::string detail;
  bool written = false;
};

// A batch job at `batch` rendering the VideoReDo project at `videoredo` to
// `output`, with the output profile of `output`'s extension and the path in
// the outside editor's form.
VideoReDoBatchCreation create_videoredo_batch(const std::filesystem::path& videoredo,
                                              const std::filesystem::path& batch, const std::string& output);

}  // namespace veltrane::project::interchange
