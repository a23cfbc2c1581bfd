/*
 * Holds one project in memory, edits it with undo and redo, and saves it as JSON text. An edit
 * first pushes a full copy of the current project and drops the redo copies. Undo and redo are one
 * move between the two stacks with the roles swapped. Saving changes neither stack, so an edit can
 * still be undone after it.
 */
#include "project/project_editor.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/paths.h"
#include "platform/files.h"

namespace veltrane::project {

bool ProjectEditor::targets_a_source(const std::filesystem::path& path) const {
  return std::any_of(current_.sources.begin(), current_.sources.end(), [&](const ProjectSource& source) {
    return !source.canonical_path.empty() && core::same_file_path(path, source.canonical_path);
  });
}

bool ProjectEditor::save_atomic(const std::filesystem::path& path, std::string* refusal) const {
  const auto refuse = [&](std::string sentence) {
    if (refusal) *refusal = std::move(sentence);
    return false;
  };
  if (!current_.valid()) return refuse("the project to save into " + path.string() + " is not a valid project");
  // The words --save-edit-project gives the same refusal.
  if (targets_a_source(path)) return refuse("project path is its source file");
  std::string text = current_.to_json();
  text += '\n';
  std::string why;
  if (!platform::write_file_atomic(path, text, &why)) {
    return refuse("project file " + path.string() + " could not be written" + (why.empty() ? "" : ": " + why));
  }
  return true;
}

void ProjectEditor::add_segment(KeptSegment segment) {
  undo_stack_.push_back(current_);
  redo_stack_.clear();
  current_.segments.push_back(std::move(segment));
}

bool ProjectEditor::undo() { return step(undo_stack_, redo_stack_); }

bool ProjectEditor::redo() { return step(redo_stack_, undo_stack_); }

bool ProjectEditor::step(std::vector<Project>& from, std::vector<Project>& to) {
  if (from.empty()) return false;
  // The empty check above must come first, since this leaves `current_` moved from until the next
  // line refills it. With undo [A, B] and current C, undo leaves [A], current B and C on the redo
  // stack.
  to.push_back(std::move(current_));
  current_ = std::move(from.back());
  from.pop_back();
  return true;
}

}  // namespace veltrane::project
