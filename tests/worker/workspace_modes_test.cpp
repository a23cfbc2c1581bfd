// Runs the built worker's sweep of abandoned export workspaces.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "media/workspace/export_workspace.h"
#include "tests/worker/worker_test_support.h"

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
