/*
 * Runs an export workspace through its whole life against temporary places: create makes a private
 * work directory, a staging file beside the destination and a record that ties both to the running
 * process, and cleanup takes them away again. The tests share one pattern: create, look at the
 * nodes and the record on disk, then compare the cleanup report and what is left in the folders.
 * Refused and failed creates, delivery by rename, moves between objects and release to the user
 * are variations on that path. The token in the work directory's name links a workspace to its
 * staging file and record, so the helpers recover it from there.
 */
#include "media/workspace/export_workspace.h"
#include "media/workspace/cleanup_registry.h"
#include "media/workspace/owned_node_removal.h"
#include "tests/media/workspace/workspace_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

using namespace veltrane;
using namespace veltrane::media::workspace;
namespace fs = std::filesystem;
using veltrane::test::cleanup_report;
using veltrane::test::ExportPlaces;
using veltrane::test::mode_of;
using veltrane::test::read_file;

namespace {

// The mask can only be read by setting it, so it is zero for a moment and then put back. It
// belongs to the whole process: a file made by another thread between the two calls would get no
// mask.
unsigned current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Needs a workspace whose create succeeded: the name is cut after the 16 characters of the prefix,
// and substr throws when the name is shorter, as it is for an empty path.
std::string token_of(const media::workspace::ExportWorkspace& workspace) {
  return workspace.local_directory().filename().string().substr(std::string("veltrane-export-").size());
}

// Records left in the registry; an absent registry holds none.
std::size_t record_count(const ExportPlaces& places) {
  if (!fs::exists(places.registry())) return 0;
  std::size_t count = 0;
  // The comparison adds 0 or 1, so other files kept in the registry folder don't count as records.
  for (const auto& entry : fs::directory_iterator(places.registry())) count += entry.path().extension() == ".job";
  return count;
}

}  // namespace

TEST(ExportWorkspace, CreatesRegistersAndCleansItsNodesOnce) {
  ExportPlaces places;
  media::workspace::ExportWorkspace workspace;
  // Text left from an earlier call must not make a successful create look failed.
  std::string error = "earlier text";
  ASSERT_TRUE(workspace.create(places.root(), places.destination(), places.source(), error)) << error;
  const std::string token = token_of(workspace);
  EXPECT_TRUE(media::workspace::token_safe(token)) << token;
  EXPECT_EQ(workspace.local_directory(), places.local_directory(token));
  EXPECT_EQ(workspace.staging_file(), places.staging_file(token));
  EXPECT_EQ(mode_of(workspace.local_directory()), 0700u) << "the user's media in a shared temporary folder";
  // Unlike the work directory, this file follows the user's mask: with a mask of 022 the expected
  // mode is 0666 & ~022 = 0644.
  EXPECT_EQ(mode_of(workspace.staging_file()), 0666u & ~current_umask()) << "it becomes the user's output";
  EXPECT_EQ(fs::file_size(workspace.staging_file()), 0u);
  EXPECT_EQ(mode_of(places.record(token)), 0600u);

  // The record names this process and both nodes as they are now.
  {
    const media::workspace::Handle file(::open(places.record(token).c_str(), O_RDONLY | O_CLOEXEC));
    media::workspace::Record record;
    ASSERT_TRUE(media::workspace::load_record(file, record));
    EXPECT_EQ(record.token, token);
    EXPECT_EQ(record.owner_process_id, static_cast<std::uint32_t>(::getpid()));
    // Process ids are reused, so the creation time goes with the id to tell this owner from a
    // later process with the same number.
    EXPECT_EQ(media::workspace::owner_state(record.owner_process_id, record.owner_creation_time),
              media::workspace::OwnerState::alive);
    EXPECT_EQ(record.source, places.source());
    EXPECT_EQ(record.destination, places.destination());
    // The temporary handle lives until the end of the whole statement, so the descriptor from
    // get() is still open while the identity is read. The last argument is true for the directory
    // and false for the staging file below.
    const auto directory = veltrane::platform::node_identity(
        media::workspace::Handle(::open(workspace.local_directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)).get(),
        true);
    const auto staging = veltrane::platform::node_identity(
        media::workspace::Handle(::open(workspace.staging_file().c_str(), O_RDONLY | O_CLOEXEC)).get(), false);
    EXPECT_EQ(record.local_directory_identity, directory);
    EXPECT_EQ(record.staging_file_identity, staging);
  }

  // The export's work, which the cleanup takes with it.
  std::ofstream(workspace.local_directory() / "part-1.h264") << "intermediate";
  // A folder with a file in it makes the cleanup descend; removing only direct children would
  // leave the work directory behind.
  fs::create_directory(workspace.local_directory() / "audio");
  std::ofstream(workspace.local_directory() / "audio" / "track.aac") << "intermediate";
  std::ofstream(workspace.staging_file()) << "container";
  // The sweep runs in the process the record names, so it counts one live workspace in the second
  // place and must leave the nodes for the cleanup below.
  EXPECT_EQ(media::workspace::cleanup_abandoned_exports(), cleanup_report(0, 1, 0, 0)) << "a running owner's workspace";

  const std::string first = workspace.cleanup();
  EXPECT_EQ(first, cleanup_report(1, 0, 0, 0));
  // is_empty throws for a missing path, so this also shows that the root itself outlives the
  // workspace.
  EXPECT_TRUE(fs::is_empty(places.root()));
  EXPECT_TRUE(fs::is_empty(places.share()));
  EXPECT_EQ(record_count(places), 0u);

  // A second cleanup only repeats itself: what now stands at the staging name stays.
  std::ofstream(places.staging_file(token)) << "new";
  // The report must equal the first one although the nodes are long gone; a cleanup that went by
  // name again would take the new file.
  EXPECT_EQ(workspace.cleanup(), first);
  EXPECT_EQ(read_file(places.staging_file(token)), "new");
}

TEST(ExportWorkspace, SecondCreateIsRefusedAndLeavesTheFirst) {
  ExportPlaces places;
  media::workspace::ExportWorkspace workspace;
  std::string error;
  ASSERT_TRUE(workspace.create(places.root(), places.destination(), places.source(), error)) << error;
  const fs::path directory = workspace.local_directory();
  const fs::path staging = workspace.staging_file();
  // A different destination is passed so that a second create that took effect would show in the
  // paths compared below.
  EXPECT_FALSE(workspace.create(places.root(), places.share() / "other.mkv", places.source(), error));
  EXPECT_EQ(error, "Export workspace already initialized");
  EXPECT_EQ(workspace.local_directory(), directory);
  EXPECT_EQ(workspace.staging_file(), staging);
  EXPECT_TRUE(fs::is_directory(directory));
  EXPECT_TRUE(fs::exists(staging));
  // One record, not two: the refused call registered nothing.
  EXPECT_EQ(record_count(places), 1u);
  EXPECT_EQ(workspace.cleanup(), cleanup_report(1, 0, 0, 0));
}

TEST(ExportWorkspace, CleanupWithoutCreateTouchesNothing) {
  ExportPlaces places;
  media::workspace::ExportWorkspace workspace;
  EXPECT_EQ(workspace.cleanup(), cleanup_report(0, 0, 0, 0));
  EXPECT_TRUE(workspace.local_directory().empty());
  // Cleaning a workspace that was never created must not even make the registry folder.
  EXPECT_FALSE(fs::exists(places.data() / "ExportWorkspaces"));
}

// Each row spoils one precondition and names the error and report that follow. Failures while the
// storage is established report all zeros; from registration on, a failed create still reports one
// workspace cleaned. Either way the root and share must end empty, with no record left.
TEST(ExportWorkspace, FailedCreateLeavesNothingAfterCleanup) {
  struct Case {
    const char* name;
    // Prepares the places; the local root, destination and source to create with.
    std::function<void(const ExportPlaces&, fs::path& root, fs::path& destination, fs::path& source)> arrange;
    std::string error;
    std::string cleanup;
  };
  const Case cases[] = {
      {"source and destination one file, written differently",
       [](const ExportPlaces& p, fs::path&, fs::path& destination, fs::path& source) {
         // The source takes the original destination before that is overwritten. The new spelling
         // differs by a detour through ".." and by letter case, so comparing the path text alone
         // would miss that both are one file.
         source = destination;
         destination = p.share() / "sub" / ".." / "OUT.MKV";
       },
       "Cannot establish safe export workspace storage", cleanup_report(0, 0, 0, 0)},
      {"empty destination",
       [](const ExportPlaces&, fs::path&, fs::path& destination, fs::path&) { destination.clear(); },
       "Cannot establish safe export workspace storage", cleanup_report(0, 0, 0, 0)},
      {"destination not UTF-8",
       [](const ExportPlaces& p, fs::path&, fs::path& destination, fs::path&) {
         // The byte 0xff occurs in no valid UTF-8 text, and the dot after it ends the hex escape.
         destination = p.share() / "out-\xff.mkv";
       },
       "Cannot establish safe export workspace storage", cleanup_report(0, 0, 0, 0)},
      {"data folder unavailable",
       [](const ExportPlaces& p, fs::path&, fs::path&, fs::path&) { std::ofstream(p.data()) << "not a folder"; },
       "Cannot establish safe export workspace storage", cleanup_report(0, 0, 0, 0)},
      {"record cannot be protected",
       [](const ExportPlaces& p, fs::path&, fs::path&, fs::path&) {
         // A key that is not private is never used.
         fs::create_directories(p.data() / "keys");
         // The folder is made private so that only the key file's own mode can be the reason for
         // refusal.
         fs::permissions(p.data() / "keys", fs::perms::owner_all);
         std::ofstream(p.data() / "keys" / "user-data.key") << std::string(32, 'k');
         // Set after the key is written, because the new mode takes away the owner's write
         // permission.
         fs::permissions(p.data() / "keys" / "user-data.key", fs::perms::owner_read | fs::perms::others_read);
       },
       "Cannot register export cleanup ownership", cleanup_report(1, 0, 0, 0)},
      {"local root missing",
       [](const ExportPlaces& p, fs::path& root, fs::path&, fs::path&) { root = p.root() / "missing"; },
       "Cannot create owned local export workspace", cleanup_report(1, 0, 0, 0)},
      {"local root through a link",
       [](const ExportPlaces& p, fs::path& root, fs::path&, fs::path&) {
         // The link leads to the usable root, so only the link itself can cause the refusal, and
         // the check that the root is empty shows that nothing was made through it.
         fs::create_directory_symlink(p.root(), p.scratch().path() / "linked");
         root = p.scratch().path() / "linked";
       },
       "Cannot create owned local export workspace", cleanup_report(1, 0, 0, 0)},
      {"destination folder through a link",
       [](const ExportPlaces& p, fs::path&, fs::path& destination, fs::path&) {
         // The error expected is the one for the local workspace, so a linked destination folder
         // is refused before the staging step reports anything.
         fs::create_directory_symlink(p.share(), p.scratch().path() / "linked");
         destination = p.scratch().path() / "linked" / "out.mkv";
       },
       "Cannot create owned local export workspace", cleanup_report(1, 0, 0, 0)},
      {"destination folder refuses new files",
       [](const ExportPlaces&, fs::path&, fs::path& destination, fs::path&) { destination = "/proc/out.mkv"; },
       "Cannot create and register network staging file", cleanup_report(1, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    // Fresh places for each case, since arrange may change folders, modes or the data path that a
    // later case relies on.
    ExportPlaces places;
    fs::path root = places.root();
    fs::path destination = places.destination();
    fs::path source = places.source();
    c.arrange(places, root, destination, source);
    media::workspace::ExportWorkspace workspace;
    std::string error;
    EXPECT_FALSE(workspace.create(root, destination, source, error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(workspace.cleanup(), c.cleanup) << c.name;
    EXPECT_TRUE(fs::is_empty(places.root())) << c.name;
    EXPECT_TRUE(fs::is_empty(places.share())) << c.name;
    EXPECT_EQ(record_count(places), 0u) << c.name;
  }
}

TEST(ExportWorkspace, DestinationWithoutExtensionGetsABareStagingName) {
  ExportPlaces places;
  media::workspace::ExportWorkspace workspace;
  std::string error;
  ASSERT_TRUE(workspace.create(places.root(), places.share() / "output", places.source(), error)) << error;
  // The name ends with the token, with no trailing dot where an extension would follow.
  EXPECT_EQ(workspace.staging_file(), places.share() / (".veltrane-delivery-" + token_of(workspace)));
  EXPECT_TRUE(fs::exists(workspace.staging_file()));
}

TEST(ExportWorkspace, DeliveredStagingFileLeavesTheDestinationAlone) {
  ExportPlaces places;
  media::workspace::ExportWorkspace workspace;
  std::string error;
  ASSERT_TRUE(workspace.create(places.root(), places.destination(), places.source(), error)) << error;
  std::ofstream(workspace.staging_file()) << "delivered output";
  // The rename carries the very node whose identity was recorded to the destination. Cleanup must
  // accept the empty staging name as done and not follow the node to its new name.
  fs::rename(workspace.staging_file(), places.destination());
  EXPECT_EQ(workspace.cleanup(), cleanup_report(1, 0, 0, 0));
  EXPECT_EQ(read_file(places.destination()), "delivered output");
  EXPECT_FALSE(fs::exists(workspace.local_directory()));
  EXPECT_EQ(record_count(places), 0u);
}

TEST(ExportWorkspace, DestructorAndMoveCleanEachWorkspaceOnce) {
  ExportPlaces places;
  std::string error;
  fs::path first_directory;
  {
    media::workspace::ExportWorkspace first;
    ASSERT_TRUE(first.create(places.root(), places.destination(), places.source(), error)) << error;
    first_directory = first.local_directory();
    media::workspace::ExportWorkspace second;
    // Same root, destination and source as the first: the two must coexist, which works because
    // each has its own token.
    ASSERT_TRUE(second.create(places.root(), places.destination(), places.source(), error)) << error;
    const fs::path second_directory = second.local_directory();

    media::workspace::ExportWorkspace taken(std::move(first));
    EXPECT_TRUE(fs::is_directory(first_directory)) << "moving hands the workspace over";
    // Assignment cleans the workspace that taken held, then takes over the second. At the closing
    // brace taken is destroyed and cleans that one, while the two moved-from objects must have
    // nothing left to clean.
    taken = std::move(second);
    EXPECT_FALSE(fs::exists(first_directory)) << "the workspace given up is cleaned";
    EXPECT_TRUE(fs::is_directory(second_directory));
    // Two records were made and one workspace has been cleaned, so one remains.
    EXPECT_EQ(record_count(places), 1u);
  }
  EXPECT_TRUE(fs::is_empty(places.root()));
  EXPECT_TRUE(fs::is_empty(places.share()));
  EXPECT_EQ(record_count(places), 0u);
}

// A work directory alone, for output published by other means; released, its
// contents become the user's and no sweep will take them.
TEST(ExportWorkspace, WorkDirectoryAloneCanBeReleasedToTheUser) {
  ExportPlaces places;
  media::workspace::ExportWorkspace workspace;
  std::string error;
  ASSERT_TRUE(workspace.create_work_directory(places.root(), places.destination(), places.source(), error)) << error;
  EXPECT_EQ(workspace.local_directory(), places.local_directory(token_of(workspace)));
  EXPECT_TRUE(fs::is_empty(places.share())) << "no staging file";
  EXPECT_EQ(record_count(places), 1u);
  std::ofstream(workspace.local_directory() / "piece.mkv") << "kept";

  // Release drops the record but keeps the folder and its contents on disk.
  workspace.release();
  EXPECT_EQ(record_count(places), 0u);
  // The report still counts one workspace, yet the piece survives: after release, cleanup deletes
  // nothing in the directory, and its path can still be asked for.
  EXPECT_EQ(workspace.cleanup(), cleanup_report(1, 0, 0, 0));
  EXPECT_EQ(read_file(workspace.local_directory() / "piece.mkv"), "kept");
}
