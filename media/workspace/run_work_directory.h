#pragma once
// The private folder of one run's named intermediates: stages, pieces and
// staged inputs that later steps reopen by name. It is a work directory made
// beside the output on first use and registered in the cleanup registry
// (ExportWorkspace::create_work_directory), so the run removes it with
// everything in it and a run that was killed leaves it to the next sweep.
// Without a usable registry the intermediates lie beside the output, removed
// by the run alone.

#include <filesystem>

#include "media/workspace/export_workspace.h"

namespace veltrane::media::workspace {

class RunWorkDirectory {
 public:
  // For the intermediates of writing `output` from `source`; nothing is made yet.
  RunWorkDirectory(std::filesystem::path output, std::filesystem::path source);
  RunWorkDirectory(const RunWorkDirectory&) = delete;
  RunWorkDirectory& operator=(const RunWorkDirectory&) = delete;
  // Removes the work directory with everything in it.
  ~RunWorkDirectory() = default;

  // Where the intermediate `sibling`, a name beside the output, goes: the same
  // name inside the work directory (made on the first call), or `sibling`
  // itself when no work directory could be made.
  std::filesystem::path place(const std::filesystem::path& sibling);

  // Removes the work directory with everything in it now; a later `place`
  // makes a new one.
  void remove();

  // Hands the work directory and its files over to the user as they are.
  void release();

 private:
  std::filesystem::path output_;
  std::filesystem::path source_;
  bool attempted_ = false;
  bool made_ = false;
  ExportWorkspace workspace_;
};

}  // namespace veltrane::media::workspace
