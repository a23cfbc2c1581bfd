// Runs the built worker's sweep of abandoned export workspaces.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "media/workspace/cleanup_registry.h"
#include "media/workspace/export_workspace.h"
#include "media/workspace/owned_node_removal.h"
#include "platform/files.h"
#include "tests/core/forked_child.h"
#include "tests/support/test_clips.h"
#include "tests/worker/worker_test_support.h"
#include "worker/dispatch.h"
#include "worker/modes.h"

namespace fs = std::filesystem;
using veltrane::test::ProgramRun;
using veltrane::test::run_worker;
using veltrane::test::ScratchFolder;

namespace {

class CleanupExportWorkspacesMode : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("LOCALAPPDATA", data_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("LOCALAPPDATA"); }

  ScratchFolder data_;
};

std::string line(unsigned cleaned, unsigned live) {
  return "{\"schema\":\"export-workspace-cleanup-v1\",\"status\":\"PASSED\",\"cleaned\":" + std::to_string(cleaned) +
         ",\"live\":" + std::to_string(live) + ",\"deferred\":0,\"rejected\":0,\"errors\":[]}\n";
}

}  // namespace

TEST_F(CleanupExportWorkspacesMode, FreshDataFolderPassesWithZeros) {
  const ProgramRun run = run_worker({"--cleanup-export-workspaces"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, line(0, 0));
}

TEST_F(CleanupExportWorkspacesMode, WorkspaceOfThisRunningProcessIsLeftAlone) {
  const ScratchFolder places;
  fs::create_directory(places.path() / "local");
  ::veltrane::media::workspace::ExportWorkspace workspace;
  std::string error;
  ASSERT_TRUE(workspace.create(places.path() / "local", places.path() / "out.mkv", places.path() / "in.mkv", error))
      << error;

  const ProgramRun run = run_worker({"--cleanup-export-workspaces"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, line(0, 1));
  EXPECT_TRUE(fs::is_directory(workspace.local_directory()));
  EXPECT_TRUE(fs::exists(workspace.staging_file()));

  const ProgramRun extra = run_worker({"--cleanup-export-workspaces", "now"});
  EXPECT_EQ(extra.exit_code, 0);
  EXPECT_EQ(extra.out, "Veltranium worker bootstrap (M4)\n") << "the mode takes no arguments";
}

namespace {

// A range export killed right after the first file in its work folder took
// its name, then disturbed by the row before one sweep and set right before
// the next. A sweep removes only what the run recorded as made, stops at a
// node it cannot prove its own and keeps the record, and keeps the record of
// a work folder it cannot reach (the output's folder away: an unmounted
// drive) for a later sweep.
struct KilledRun {
  fs::path folder;      // the output's folder
  fs::path work;        // the run's work folder in it
  fs::path staging;     // the name the run's record gives its staging file
  fs::path registry;    // the cleanup registry
  fs::path away;        // where the row may move `folder` meanwhile
};

struct SweepCase {
  const char* name;
  // Before the first sweep; false skips the row (a foreign owner needs root).
  std::function<bool(const KilledRun&)> disturb;
  std::string first;  // the first sweep's line
  std::function<void(const KilledRun&)> check;  // after it
  std::function<void(const KilledRun&)> restore;
  std::string second;  // the line of the sweep after `restore`
  std::string again;   // the line of a sweep before `restore`, after the first
};

std::string report(unsigned cleaned, unsigned deferred, unsigned rejected, const std::vector<std::string>& errors) {
  return ::veltrane::media::workspace::Result{cleaned, 0, deferred, rejected, errors}.json() + "\n";
}

std::size_t records_in(const fs::path& registry) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(registry)) count += entry.path().extension() == ".job" ? 1 : 0;
  return count;
}

const std::string kUnsafe = ::veltrane::media::workspace::unsafe_workspace_message;
const std::string kBusy = ::veltrane::media::workspace::busy_workspace_message;

const SweepCase kSweepCases[] = {
    {"a user's file at the staging name",
     [](const KilledRun& run) {
       std::ofstream(run.staging) << "precious";
       return true;
     },
     report(0, 0, 1, {kUnsafe}),
     [](const KilledRun& run) {
       EXPECT_EQ(veltrane::test::read_file(run.staging), "precious");
       EXPECT_FALSE(fs::exists(run.work));
       EXPECT_EQ(records_in(run.registry), 1u);
     },
     [](const KilledRun& run) { fs::remove(run.staging); }, report(1, 0, 0, {}), report(0, 0, 0, {})},
    {"another user's file in the work folder",
     [](const KilledRun& run) {
       const fs::path theirs = run.work / "theirs";
       std::ofstream(theirs) << "theirs";
       return ::chown(theirs.c_str(), 65534, 65534) == 0;
     },
     report(0, 0, 1, {kUnsafe}),
     [](const KilledRun& run) {
       EXPECT_EQ(veltrane::test::read_file(run.work / "theirs"), "theirs");
       EXPECT_EQ(records_in(run.registry), 1u);
     },
     [](const KilledRun& run) { fs::remove(run.work / "theirs"); }, report(1, 0, 0, {}), report(0, 0, 0, {})},
    {"the output's folder away",
     [](const KilledRun& run) {
       fs::rename(run.folder, run.away);
       return true;
     },
     report(0, 1, 0, {kBusy}),
     [](const KilledRun& run) {
       EXPECT_TRUE(fs::is_directory(run.away / run.work.filename()));
       EXPECT_EQ(records_in(run.registry), 1u);
     },
     [](const KilledRun& run) { fs::rename(run.away, run.folder); }, report(1, 0, 0, {}), report(0, 1, 0, {kBusy})},
};

class KilledRunSweep : public ::testing::TestWithParam<SweepCase> {
 protected:
  void SetUp() override { ::setenv("LOCALAPPDATA", data_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("LOCALAPPDATA"); }

  ScratchFolder data_;
};

void PrintTo(const SweepCase& row, std::ostream* out) { *out << row.name; }

TEST_P(KilledRunSweep, RemovesOnlyWhatTheRunMadeAndKeepsWhatItCannotReach) {
  const SweepCase& row = GetParam();
  const ScratchFolder places;
  veltrane::test::ClipOptions clip;
  clip.frames = 100;
  clip.gop = 25;
  clip.b_frames = 2;
  const fs::path source = places / "source.mkv";
  veltrane::test::make_test_clip(source, clip);
  KilledRun run;
  run.folder = places / "D";
  run.away = places / "D.away";
  fs::create_directory(run.folder);

  {
    ::veltrane::test::ForkedChild child([&]() -> int {
      ::veltrane::platform::observe_named_files([](const fs::path& named) {
        if (named.parent_path().filename().string().starts_with("veltrane-export-")) ::raise(SIGKILL);
      });
      return ::veltrane::worker::run_worker(
          ::veltrane::worker::worker_modes(),
          {"veltrane-worker", "--export-range", "--input", source.string(), "--output", (run.folder / "out.mkv").string(),
           "--first-frame", "10", "--end-frame", "90"});
    });
    ASSERT_EQ(child.wait(), -1) << "the writer named no file in its work folder";
  }
  for (const auto& entry : fs::directory_iterator(run.folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("veltrane-export-")) run.work = entry.path();
  }
  ASSERT_FALSE(run.work.empty()) << "the run made no work folder beside its output";
  const std::string token = run.work.filename().string().substr(std::string("veltrane-export-").size());
  run.staging = run.folder / (".veltrane-delivery-" + token + ".mkv");
  run.registry = ::veltrane::media::workspace::registry_path(false);
  ASSERT_EQ(records_in(run.registry), 1u);

  if (!row.disturb(run)) GTEST_SKIP() << "this account may not give a file to another user";
  const ProgramRun first = run_worker({"--cleanup-export-workspaces"});
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.out, row.first);
  row.check(run);
  // A record kept for good is reported once; one kept for a later sweep each time.
  EXPECT_EQ(run_worker({"--cleanup-export-workspaces"}).out, row.again);
  row.check(run);

  row.restore(run);
  const ProgramRun second = run_worker({"--cleanup-export-workspaces"});
  EXPECT_EQ(second.out, row.second);
  EXPECT_FALSE(fs::exists(run.work));
  EXPECT_EQ(records_in(run.registry), 0u);
  EXPECT_TRUE(fs::is_empty(run.folder));
}

INSTANTIATE_TEST_SUITE_P(Sweeps, KilledRunSweep, ::testing::ValuesIn(kSweepCases),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
