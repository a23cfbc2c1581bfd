#pragma once
// The project being edited, with whole-project undo and redo, and its save.

#include <filesystem>
#include <string>
#include <vector>

#include "project/project.h"

namespace veltrane::project {

class ProjectEditor {
 public:
  explicit ProjectEditor(Project project) : current_(std::move(project)) {}

  // Writes the current project's text and a line feed to a unique sibling of
  // `path`, syncs it and renames it over `path`. False, with `path` untouched
  // and the sibling removed, when the project is invalid, `path` is one of
  // its sources (under any name), `path` exists and is not a regular file,
  // or any step fails; `refusal` then receives the sentence saying which
  // file and why. A kill at any moment leaves the
  // old or the new complete file; concurrent saves each use their own sibling.
  bool save_atomic(const std::filesystem::path& path, std::string* refusal = nullptr) const;
  // Whether `path` names one of the current project's source files (same
  // file under any spelling or link): saving there would destroy the media.
  bool targets_a_source(const std::filesystem::path& path) const;

  // Records an undo step, forgets what could have been redone and appends
  // `segment` unchecked (save_atomic refuses an invalid result).
  void add_segment(KeptSegment segment);
  // False when there is nothing to undo or redo.
  bool undo();
  bool redo();

  const Project& current() const { return current_; }

 private:
  // Moves the current project onto `to` and makes the last of `from` current.
  bool step(std::vector<Project>& from, std::vector<Project>& to);

  Project current_;
  std::vector<Project> undo_stack_;
  std::vector<Project> redo_stack_;
};

}  // namespace veltrane::project
