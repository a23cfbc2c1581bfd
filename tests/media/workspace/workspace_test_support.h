#pragma once
// Fixtures of the export workspace tests: a private data folder, the usual
// places of one export, and child processes that own workspaces.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "media/workspace/export_workspace.h"
#include "media/workspace/owned_node_removal.h"
#include "tests/core/forked_child.h"
#include "tests/support/test_files.h"

namespace veltrane::test {

// The cleanup report of these counts and messages.
inline std::string cleanup_report(unsigned cleaned, unsigned live, unsigned deferred, unsigned rejected,
                                  const std::vector<std::string>& errors = {}) {
  return media::workspace::Result{cleaned, live, deferred, rejected, errors}.json();
}

// Permission bits of the node itself (a link is not followed).
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Points the engine's data folder at a fresh folder for one test, beside the
// local root, the destination share and the source of an export.
class ExportPlaces {
 public:
  ExportPlaces() {
    std::filesystem::create_directories(root());
    std::filesystem::create_directories(share());
    scratch_.write("source.mkv", "source bytes");
    ::setenv("LOCALAPPDATA", (scratch_.path() / "data").c_str(), 1);
    std::filesystem::create_directories(scratch_.path() / "data");
  }
  ~ExportPlaces() { ::unsetenv("LOCALAPPDATA"); }
  ExportPlaces(const ExportPlaces&) = delete;
  ExportPlaces& operator=(const ExportPlaces&) = delete;

  std::filesystem::path data() const { return scratch_.path() / "data" / "Veltranium"; }
  std::filesystem::path registry() const { return data() / "ExportWorkspaces" / "v1"; }
  std::filesystem::path root() const { return scratch_.path() / "local"; }
  std::filesystem::path share() const { return scratch_.path() / "share"; }
  std::filesystem::path destination() const { return share() / "out.mkv"; }
  std::filesystem::path source() const { return scratch_.path() / "source.mkv"; }
  std::filesystem::path record(const std::string& token) const { return registry() / (token + ".job"); }
  std::filesystem::path local_directory(const std::string& token) const {
    return root() / ("veltrane-export-" + token);
  }
  std::filesystem::path staging_file(const std::string& token) const {
    return share() / (".veltrane-delivery-" + token + ".mkv");
  }
  const ScratchFolder& scratch() const { return scratch_; }

 private:
  ScratchFolder scratch_;
};

// A child process that creates `count` workspaces for the export of `places`,
// tells their tokens and then waits, holding them, until it is killed.
class WorkspaceOwner {
 public:
  explicit WorkspaceOwner(const ExportPlaces& places, int count = 1) {
    int channel[2];
    if (::pipe(channel) != 0) throw std::runtime_error("pipe");
    child_ = std::make_unique<ForkedChild>([&]() -> int {
      ::close(channel[0]);
      std::vector<media::workspace::ExportWorkspace> workspaces(static_cast<std::size_t>(count));
      for (auto& workspace : workspaces) {
        std::string error;
        if (!workspace.create(places.root(), places.destination(), places.source(), error)) return 1;
        const std::string token =
            workspace.local_directory().filename().string().substr(std::string("veltrane-export-").size());
        if (::write(channel[1], (token + "\n").data(), token.size() + 1) != static_cast<ssize_t>(token.size() + 1)) {
          return 1;
        }
      }
      for (;;) ::pause();
    });
    ::close(channel[1]);
    std::string told;
    char buffer[256];
    while (told.size() < static_cast<std::size_t>(count) * 33) {
      const ssize_t got = ::read(channel[0], buffer, sizeof buffer);
      if (got <= 0) break;
      told.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(channel[0]);
    for (std::size_t at = 0; at + 33 <= told.size(); at += 33) tokens_.push_back(told.substr(at, 32));
    EXPECT_EQ(tokens_.size(), static_cast<std::size_t>(count)) << "the owner could not create its workspaces";
  }

  const std::vector<std::string>& tokens() const { return tokens_; }
  pid_t pid() const { return child_->pid(); }

  // SIGKILL, so nothing of the workspaces' own clean-up runs; then reaped.
  void kill() {
    ::kill(child_->pid(), SIGKILL);
    EXPECT_EQ(child_->wait(), -1);
  }

 private:
  std::unique_ptr<ForkedChild> child_;
  std::vector<std::string> tokens_;
};

// The tokens of a killed owner's workspaces: abandoned, left for a sweep.
inline std::vector<std::string> abandon_workspaces(const ExportPlaces& places, int count = 1) {
  WorkspaceOwner owner(places, count);
  owner.kill();
  return owner.tokens();
}

}  // namespace veltrane::test
