// Owners killed while they set a workspace up, and workspaces registered inside
// another's work directory: one sweep leaves none of their nodes and no record.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "media/workspace/cleanup_registry.h"
#include "media/workspace/export_workspace.h"
#include "media/workspace/owned_node_removal.h"
#include "media/workspace/workspace_record.h"
#include "tests/media/workspace/workspace_test_support.h"
#include "tests/support/test_files.h"

using namespace veltrane;
using namespace veltrane::media::workspace;
namespace fs = std::filesystem;
using veltrane::test::cleanup_report;
using veltrane::test::ExportPlaces;
using veltrane::test::ForkedChild;
using veltrane::test::read_file;

namespace {

std::vector<fs::path> records(const ExportPlaces& places) {
  std::vector<fs::path> found;
  if (!fs::exists(places.registry())) return found;
  for (const auto& entry : fs::directory_iterator(places.registry())) {
    if (entry.path().extension() == ".job") found.push_back(entry.path());
  }
  return found;
}


// Runs `body` in a child that tells when it is ready and then waits to be
// killed; kills it (SIGKILL: none of its own clean-up runs) and reaps it.
void run_and_kill(const std::function<bool()>& body) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  ForkedChild child([&]() -> int {
    ::close(ready[0]);
    if (!body() || ::write(ready[1], "r", 1) != 1) return 1;
    for (;;) ::pause();
  });
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the owner could not set its workspaces up";
  ::close(ready[0]);
  ::kill(child.pid(), SIGKILL);
  EXPECT_EQ(child.wait(), -1);
}

// Planted beside every node of the export: never a workspace's own.
void plant_foreign_files(const ExportPlaces& places) {
  std::ofstream(places.root() / "veltrane-export-foreign") << "theirs";
  std::ofstream(places.share() / ".veltrane-delivery-foreign.mkv") << "theirs";
  std::ofstream(places.registry() / "notes.txt") << "theirs";
}

void expect_only_foreign_files(const ExportPlaces& places, const std::string& name) {
  EXPECT_EQ(veltrane::test::folder_tree(places.root()), std::vector<std::string>{"veltrane-export-foreign"}) << name;
  EXPECT_EQ(veltrane::test::folder_tree(places.share()), std::vector<std::string>{".veltrane-delivery-foreign.mkv"}) << name;
  EXPECT_EQ(read_file(places.root() / "veltrane-export-foreign"), "theirs") << name;
  EXPECT_EQ(read_file(places.share() / ".veltrane-delivery-foreign.mkv"), "theirs") << name;
  EXPECT_EQ(read_file(places.registry() / "notes.txt"), "theirs") << name;
  EXPECT_TRUE(records(places).empty()) << name;
}

}  // namespace

// The record is complete when it takes its name, before the first node is
// made, so an owner killed right after that or right after making its work
// directory, before its identity is recorded, leaves a record that proves the
// directory its own; a staging file made unnamed is gone with its owner. One
// sweep removes everything.
TEST(KilledWorkspaceOwner, AKillRightAfterANodeIsMadeIsSweptWhole) {
  struct Case {
    const char* name;
    media::workspace::WorkspaceStep step;
  };
  for (const Case& c : {Case{"record named", media::workspace::WorkspaceStep::record_named},
                        Case{"work directory made", media::workspace::WorkspaceStep::directory_made},
                        Case{"staging file made", media::workspace::WorkspaceStep::staging_file_made}}) {
    ExportPlaces places;
    ASSERT_FALSE(media::workspace::registry_path(true).empty());
    plant_foreign_files(places);
    ForkedChild child([&]() -> int {
      media::workspace::observe_workspace_steps([&](media::workspace::WorkspaceStep step) {
        if (step == c.step) ::raise(SIGKILL);
      });
      media::workspace::ExportWorkspace workspace;
      std::string error;
      workspace.create(places.root(), places.destination(), places.source(), error);
      return 1;
    });
    EXPECT_EQ(child.wait(), -1) << c.name << ": the owner was killed at its step";

    const std::vector<fs::path> left = records(places);
    ASSERT_EQ(left.size(), 1u) << c.name;
    media::workspace::Record record;
    {
      const media::workspace::Handle file(::open(left.front().c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(media::workspace::load_record(file, record)) << c.name << ": the record is whole";
    }
    EXPECT_EQ(fs::is_directory(record.local_directory), c.step != media::workspace::WorkspaceStep::record_named)
        << c.name;
    // The staging file takes its name only once its identity is recorded: a
    // kill before that leaves nothing under the name.
    EXPECT_FALSE(fs::exists(record.staging_file)) << c.name;
    EXPECT_TRUE(media::workspace::identity_unrecorded(c.step == media::workspace::WorkspaceStep::staging_file_made
                                                          ? record.staging_file_identity
                                                          : record.local_directory_identity))
        << c.name << ": killed before the identity was recorded";

    EXPECT_EQ(media::workspace::cleanup_abandoned_exports(), cleanup_report(1, 0, 0, 0)) << c.name;
    expect_only_foreign_files(places, c.name);
  }
}

// A node made but not yet identified is claimed only while it is still a
// plain node of this user with one name: someone else's file swapped in before
// the identity was taken stays, with the record.
TEST(KilledWorkspaceOwner, ANodeSwappedInBeforeItIsIdentifiedIsNeverRemoved) {
  ExportPlaces places;
  media::workspace::ExportWorkspace workspace;
  std::string error;
  media::workspace::observe_workspace_steps([&](media::workspace::WorkspaceStep step) {
    // Someone else's file takes the staging file's place before it is identified.
    if (step == media::workspace::WorkspaceStep::staging_file_made) {
      const fs::path staging = workspace.staging_file();
      fs::remove(staging);
      std::ofstream(staging) << "theirs";
      fs::create_hard_link(staging, places.scratch().path() / "second name");
    }
  });
  EXPECT_FALSE(workspace.create(places.root(), places.destination(), places.source(), error));
  media::workspace::observe_workspace_steps({});
  EXPECT_EQ(error, "Cannot create and register network staging file");
  EXPECT_EQ(workspace.cleanup(), cleanup_report(0, 0, 0, 1, {media::workspace::unsafe_workspace_message}));
  EXPECT_EQ(read_file(workspace.staging_file()), "theirs");
}

// A range export registers its pieces' work directory inside a network
// export's local folder. The sweep removes the inner workspace by its own
// record first, then the outer one; a record whose work directory went with
// an enclosing folder is retired, not deferred for ever.
TEST(KilledWorkspaceOwner, NestedWorkspacesGoInnerFirstAndAnOrphanedRecordIsRetired) {
  for (const bool outer_gone_first : {false, true}) {
    const std::string name = outer_gone_first ? "outer removed before" : "both registered";
    ExportPlaces places;
    ASSERT_FALSE(media::workspace::registry_path(true).empty());
    plant_foreign_files(places);
    std::string outer_token;
    run_and_kill([&] {
      static media::workspace::ExportWorkspace outer;
      static media::workspace::ExportWorkspace inner;
      std::string error;
      if (!outer.create(places.root(), places.destination(), places.source(), error)) return false;
      const fs::path local_output = outer.local_directory() / "output.mkv";
      if (!inner.create_work_directory(outer.local_directory(), local_output, places.source(), error)) return false;
      std::ofstream(inner.local_directory() / "piece.mkv") << "piece";
      std::ofstream(outer.local_directory() / "output.mkv") << "output";
      return true;
    });
    ASSERT_EQ(records(places).size(), 2u) << name;
    if (outer_gone_first) {
      // As a sweep that took the outer workspace before the inner one left it.
      fs::path outer_record;
      for (const fs::path& record : records(places)) {
        media::workspace::Record read;
        const media::workspace::Handle file(::open(record.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(media::workspace::load_record(file, read));
        if (read.local_directory.parent_path() == places.root()) {
          fs::remove_all(read.local_directory);
          fs::remove(places.staging_file(read.token));
          outer_record = record;
        }
      }
      ASSERT_TRUE(fs::remove(outer_record));
      EXPECT_EQ(media::workspace::cleanup_abandoned_exports(), cleanup_report(1, 0, 0, 0)) << name;
    } else {
      EXPECT_EQ(media::workspace::cleanup_abandoned_exports(), cleanup_report(2, 0, 0, 0)) << name;
    }
    expect_only_foreign_files(places, name);
    EXPECT_EQ(media::workspace::cleanup_abandoned_exports(), cleanup_report(0, 0, 0, 0))
        << name << ": nothing is left for later";
  }
}

// An inner workspace whose owner still runs keeps the enclosing abandoned one
// until it is gone.
TEST(KilledWorkspaceOwner, ALiveInnerWorkspaceKeepsTheOuterOne) {
  ExportPlaces places;
  ASSERT_FALSE(media::workspace::registry_path(true).empty());
  fs::path outer_directory;
  run_and_kill([&] {
    static media::workspace::ExportWorkspace outer;
    std::string error;
    if (!outer.create(places.root(), places.destination(), places.source(), error)) return false;
    std::ofstream(places.scratch().path() / "outer") << outer.local_directory().string();
    return true;
  });
  outer_directory = read_file(places.scratch().path() / "outer");
  {
    media::workspace::ExportWorkspace inner;
    std::string error;
    ASSERT_TRUE(inner.create_work_directory(outer_directory, outer_directory / "output.mkv", places.source(), error));
    EXPECT_EQ(media::workspace::cleanup_abandoned_exports(),
              cleanup_report(0, 1, 1, 0, {media::workspace::busy_workspace_message}));
    EXPECT_TRUE(fs::is_directory(inner.local_directory()));
  }
  EXPECT_EQ(media::workspace::cleanup_abandoned_exports(), cleanup_report(1, 0, 0, 0));
  EXPECT_TRUE(fs::is_empty(places.root()));
  EXPECT_TRUE(records(places).empty());
}

// A smart export's range registers its own work directory inside the
// export's, and a file the user puts at the inner workspace's staging name
// lies in the export's work directory. It is not the inner run's: the inner
// record is refused, and the outer workspace stays around the file, sweep
// after sweep, whichever record a sweep takes first, said by the first sweep
// only. Once the file is gone both workspaces go.
TEST(KilledWorkspaceOwner, AFileAtAnInnerStagingNameKeepsTheOuterWorkspace) {
  for (const bool inner_first : {true, false}) {
    const std::string name = inner_first ? "inner record first" : "outer record first";
    ExportPlaces places;
    ASSERT_FALSE(media::workspace::registry_path(true).empty());
    const fs::path told = places.scratch().path() / "tokens";
    run_and_kill([&] {
      static media::workspace::ExportWorkspace outer;
      static media::workspace::ExportWorkspace inner;
      std::string error;
      if (!outer.create_work_directory(places.share(), places.destination(), places.source(), error)) return false;
      const fs::path range_output = outer.local_directory() / "range.mkv";
      if (!inner.create_work_directory(outer.local_directory(), range_output, places.source(), error)) return false;
      std::ofstream(inner.local_directory() / "piece.mkv") << "piece";
      std::ofstream(told) << outer.local_directory().string() << '\n' << inner.staging_file().string() << '\n';
      return true;
    });
    std::ifstream tokens(told);
    std::string outer_directory;
    std::string inner_staging;
    ASSERT_TRUE(std::getline(tokens, outer_directory) && std::getline(tokens, inner_staging)) << name;
    ASSERT_EQ(fs::path(inner_staging).parent_path(), fs::path(outer_directory)) << name;
    std::ofstream(inner_staging) << "the user's";
    const std::string outer_token = fs::path(outer_directory).filename().string().substr(16);
    const std::string inner_token = fs::path(inner_staging).filename().string().substr(19, 32);
    // The sweep goes on after the token its cursor holds.
    std::ofstream(places.registry() / "sweep.cursor") << (inner_first ? outer_token : inner_token);

    for (int sweep = 0; sweep < 2; ++sweep) {
      // Said by the first sweep; the next keeps both without a word.
      EXPECT_EQ(media::workspace::cleanup_abandoned_exports(),
                sweep == 0 ? cleanup_report(0, 0, 1, 1,
                                            {media::workspace::unsafe_workspace_message,
                                             media::workspace::busy_workspace_message})
                           : cleanup_report(0, 0, 0, 0))
          << name << ", sweep " << sweep;
      EXPECT_EQ(read_file(inner_staging), "the user's") << name << ", sweep " << sweep;
      EXPECT_EQ(records(places).size(), 2u) << name << ", sweep " << sweep;
    }
    fs::remove(inner_staging);
    EXPECT_EQ(media::workspace::cleanup_abandoned_exports(), cleanup_report(2, 0, 0, 0)) << name;
    EXPECT_FALSE(fs::exists(outer_directory)) << name;
    EXPECT_TRUE(records(places).empty()) << name;
    for (const std::string& token : {outer_token, inner_token}) {
      EXPECT_FALSE(fs::exists(places.record(token).string() + ".retained")) << name;
    }
  }
}
