#include "project/project_editor.h"

#include "platform/files.h"

namespace veltrane::core {

bool ProjectEditor::save_atomic(const std::filesystem::path& path) const {
  if (!current_.valid()) return false;
  std::string text = current_.to_json();
  text += '\n';
  return platform::write_file_atomic(path, text);
}

void ProjectEditor::add_segment(KeptSegment segment) {
  undo_stack_.push_back(current_);
  redo_stack_.clear();
  current_.segments.push_back(std::move(segment));
}

bool ProjectEditor::undo() {
  if (undo_stack_.empty()) return false;
  redo_stack_.push_back(std::move(current_));
  current_ = std::move(undo_stack_.back());
  undo_stack_.pop_back();
  return true;
}

bool ProjectEditor::redo() {
  if (redo_stack_.empty()) return false;
  undo_stack_.push_back(std::move(current_));
  current_ = std::move(redo_stack_.back());
  redo_stack_.pop_back();
  return true;
}

}  // namespace veltrane::core
