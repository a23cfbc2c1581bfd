/*
 * Exercises deletion of workspace nodes against real files, links, mounts and processes, checking
 * both the reported outcome and what is left on disk. A test typically records a node's identity,
 * changes the tree behind the removal's back, and then asks for the removal with the old identity.
 * Recording has to come before the change, or the planted node would itself be the recorded one.
 * Some tests pass a whole path to remove_owned, while others open the ancestors themselves and
 * hand the parent's handle to remove_node or cleanup_record. Forked children supply a zombie, a
 * private mount namespace and a rival that renames files during the removals.
 */
#include "media/workspace/owned_node_removal.h"
#include "platform/process_status.h"
#include "tests/core/forked_child.h"
#include "tests/support/test_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>

using namespace veltrane;
using namespace veltrane::media::workspace;
namespace fs = std::filesystem;
using veltrane::test::ForkedChild;
using veltrane::test::read_file;
using veltrane::test::ScratchFolder;

namespace {

// Shared by the names of the work directory, the staging file and the record. Each test builds
// them in its own scratch folder, so the repeated token causes no clash.
constexpr const char* token = "00112233445566778899aabbccddeeff";

// The identity a workspace records right after making the node.
media::workspace::Identity identity_of(const fs::path& path, bool directory) {
  // The last guard is the handle of the folder that directly holds the node, which is why the node
  // is then opened from guards.back() by its file name alone.
  std::vector<media::workspace::Handle> guards;
  EXPECT_TRUE(media::workspace::guard_ancestors(path, guards)) << path;
  media::workspace::Handle node;
  EXPECT_EQ(veltrane::platform::open_node_at(guards.back().get(), path.filename(), directory, node),
            veltrane::platform::NodeOpen::opened);
  // The directory flag must match the kind of node: true for a work directory, false for a staging
  // file. The same flag goes to the removal later.
  media::workspace::Identity taken;
  EXPECT_TRUE(media::workspace::identity(node, taken, directory)) << path;
  return taken;
}

// Opening the stream truncates a file that exists already, so a second call on the same path
// changes the content but keeps the inode. Some cases below rely on this to mark the recorded file
// itself with "keep".
void make_file(const fs::path& path, const std::string& bytes = "data") { std::ofstream(path) << bytes; }

// Counts direct entries and does not descend, so a folder with one subfolder of ten files counts
// as 1.
std::size_t entry_count(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

}  // namespace

TEST(OwnerState, OnlyTheRecordedStartOfARunningProcessIsAlive) {
  // The test's own process serves as an owner that is certainly running.
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto started = veltrane::platform::current_process_start_time();
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(media::workspace::owner_state(self, *started), media::workspace::OwnerState::alive);
  // Same process id, start time off by one: the id alone must not be enough, because the system
  // hands ids out again after a process ends.
  EXPECT_EQ(media::workspace::owner_state(self, *started + 1), media::workspace::OwnerState::gone)
      << "the id now belongs to another start";

  // The child ends at once. Until it is reaped its id stays taken, which gives a process that can
  // still be looked up but no longer runs.
  ForkedChild zombie([] { return 0; });
  siginfo_t info{};
  // Waits for the end without reaping, so the child stays a zombie.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie.pid()), &info, WEXITED | WNOWAIT), 0);
  veltrane::platform::ProcessStatus status;
  // The start time has to be read while the zombie is still listed, as it can't be looked up after
  // the reaping below.
  ASSERT_EQ(veltrane::platform::read_process_status(static_cast<std::uint64_t>(zombie.pid()), status),
            veltrane::platform::ProcessLookup::found);
  EXPECT_EQ(status.state, 'Z');
  const auto pid = static_cast<std::uint32_t>(zombie.pid());
  // Id and start time both match here, so the zombie state is the one thing that can turn the
  // answer to gone.
  EXPECT_EQ(media::workspace::owner_state(pid, status.start_time), media::workspace::OwnerState::gone);
  // This reaps the child and frees the id. The next check repeats the same id and start time and
  // has to reach gone without a process to look at.
  EXPECT_EQ(zombie.wait(), 0);
  EXPECT_EQ(media::workspace::owner_state(pid, status.start_time), media::workspace::OwnerState::gone) << "reaped";
}

TEST(OwnedNodeRemoval, RecordedWorkspaceGoesWholeAndThenIsAbsent) {
  ScratchFolder dir;
  // Work directory and staging file both lie directly in the scratch folder, so one entry count at
  // the end covers both.
  const fs::path work = dir.path() / (std::string("veltrane-export-") + token);
  // Two levels of subfolders, each with a file, make the removal descend and empty the inner
  // folders before it can delete the outer ones.
  fs::create_directories(work / "sub" / "deeper");
  make_file(work / "a.mkv");
  make_file(work / "sub" / "b.h264");
  make_file(work / "sub" / "deeper" / "c");
  const fs::path staging = dir.path() / (std::string(".veltrane-delivery-") + token + ".mkv");
  make_file(staging);
  // Taken once the tree is filled, since adding entries afterwards is not what this test is about.
  // Both identities are used again after the nodes are gone.
  const media::workspace::Identity work_identity = identity_of(work, true);
  const media::workspace::Identity staging_identity = identity_of(staging, false);

  EXPECT_EQ(media::workspace::remove_owned(staging, staging_identity, false),
            media::workspace::RemovalOutcome::removed);
  EXPECT_EQ(media::workspace::remove_owned(work, work_identity, true), media::workspace::RemovalOutcome::removed);
  // Zero entries also shows that the removal left nothing behind under a temporary name.
  EXPECT_EQ(entry_count(dir.path()), 0u);
  // A repeated removal has to report absent rather than unsafe, so that a cleanup which was
  // interrupted after deleting can be run again.
  EXPECT_EQ(media::workspace::remove_owned(staging, staging_identity, false), media::workspace::RemovalOutcome::absent);
  EXPECT_EQ(media::workspace::remove_owned(work, work_identity, true), media::workspace::RemovalOutcome::absent);
}

TEST(OwnedNodeRemoval, ForeignNodesAreNeverTouched) {
  struct Case {
    const char* name;
    // Chooses whether the node is made as a folder or a file, and is passed on to both the
    // recording and the removal.
    bool directory;
    // Builds the trap inside or at `node` (recorded before); returns the path that must survive.
    std::function<fs::path(const fs::path& node, const fs::path& outside)> plant;
    // All traps but the last expect unsafe. A swapped parent folder gives busy, the outcome that
    // leaves room for another attempt.
    media::workspace::RemovalOutcome expected;
  };
  const Case cases[] = {
      {"file with a second hard link inside", true,
       [](const fs::path& node, const fs::path& outside) {
         // The file then has a link count of 2. Its data is also reachable from outside the work
         // directory, so it can't be counted as belonging to the workspace alone.
         make_file(node / "shared", "keep");
         fs::create_hard_link(node / "shared", outside / "other-name");
         return outside / "other-name";
       },
       media::workspace::RemovalOutcome::unsafe},
      {"link to a file outside", true,
       [](const fs::path& node, const fs::path& outside) {
         make_file(outside / "precious", "keep");
         // Deleting the link itself would not harm its target, yet the expected outcome is still
         // unsafe: a link inside the work directory is enough to refuse.
         fs::create_symlink(outside / "precious", node / "link");
         return outside / "precious";
       },
       media::workspace::RemovalOutcome::unsafe},
      {"link to a folder outside", true,
       [](const fs::path& node, const fs::path& outside) {
         fs::create_directory(outside / "tree");
         make_file(outside / "tree" / "precious", "keep");
         // A recursive delete that followed this link would empty the folder outside, which the
         // surviving file in it would reveal.
         fs::create_directory_symlink(outside / "tree", node / "linked");
         return outside / "tree" / "precious";
       },
       media::workspace::RemovalOutcome::unsafe},
      {"FIFO inside", true,
       [](const fs::path& node, const fs::path& outside) {
         ::mkfifo((node / "pipe").c_str(), 0600);
         // The FIFO has no content to lose, so an unrelated file is returned to give the common
         // survivor check something to look at. Opening a FIFO for reading can also block until a
         // writer comes, so a removal that did so would hang here.
         make_file(outside / "unrelated", "keep");
         return outside / "unrelated";
       },
       media::workspace::RemovalOutcome::unsafe},
      {"work directory swapped for a link", true,
       [](const fs::path& node, const fs::path& outside) {
         // The folder behind the new link is the recorded one, so its identity would match if the
         // link were followed. The refusal has to come from the name being a link.
         fs::rename(node, outside / "moved");
         make_file(outside / "moved" / "precious", "keep");
         fs::create_directory_symlink(outside / "moved", node);
         return outside / "moved" / "precious";
       },
       media::workspace::RemovalOutcome::unsafe},
      {"work directory replaced by another folder", true,
       [](const fs::path& node, const fs::path&) {
         // A file system may give the freed inode number to the new folder straight away, so the
         // inode number alone might not tell the two apart.
         fs::remove_all(node);
         fs::create_directory(node);
         make_file(node / "theirs", "keep");
         return node / "theirs";
       },
       media::workspace::RemovalOutcome::unsafe},
      {"staging file replaced by another file", false,
       [](const fs::path& node, const fs::path&) {
         // As with the replaced folder, the new file may receive the old inode number, and still
         // has to be seen as another file.
         fs::remove(node);
         make_file(node, "keep");
         return node;
       },
       media::workspace::RemovalOutcome::unsafe},
      {"staging file swapped for a link", false,
       [](const fs::path& node, const fs::path& outside) {
         // The moved file is the recorded one, and make_file rewrites it in place. Following the
         // link would therefore lead to a matching identity.
         fs::rename(node, outside / "moved");
         make_file(outside / "moved", "keep");
         fs::create_symlink(outside / "moved", node);
         return outside / "moved";
       },
       media::workspace::RemovalOutcome::unsafe},
      {"staging file given a second name", false,
       [](const fs::path& node, const fs::path& outside) {
         // Name and inode are still those recorded. What makes the file unsafe is the second link
         // made next, through which someone else may be using it.
         make_file(node, "keep");
         fs::create_hard_link(node, outside / "second");
         return outside / "second";
       },
       media::workspace::RemovalOutcome::unsafe},
      {"parent folder swapped for a link", false,
       [](const fs::path& node, const fs::path& outside) {
         // The node itself is untouched and still reachable through the link, but the way to it is
         // not. Nothing rewrites the file in this case, so it keeps the "data" it was made with.
         const fs::path parent = node.parent_path();
         fs::rename(parent, outside / "real-parent");
         fs::create_directory_symlink(outside / "real-parent", parent);
         return outside / "real-parent" / node.filename();
       },
       media::workspace::RemovalOutcome::busy},
  };
  for (const auto& c : cases) {
    ScratchFolder dir;
    fs::create_directory(dir.path() / "outside");
    fs::create_directory(dir.path() / "parent");
    // The extra level "parent" lets one case swap the containing folder while the scratch folder
    // and "outside" stay where they are.
    const fs::path node = dir.path() / "parent" / "node";
    if (c.directory) {
      fs::create_directory(node);
    } else {
      make_file(node);
    }
    // Must precede plant, which may replace or move the node.
    const media::workspace::Identity recorded = identity_of(node, c.directory);
    const fs::path survivor = c.plant(node, dir.path() / "outside");
    EXPECT_EQ(media::workspace::remove_owned(node, recorded, c.directory), c.expected) << c.name;
    EXPECT_TRUE(fs::exists(survivor)) << c.name;
    // Keeps the content from being read when the survivor is gone; the check before it has then
    // already failed. "data" is accepted for the swapped parent case, whose file is not rewritten.
    if (fs::is_regular_file(survivor)) {
      EXPECT_TRUE(read_file(survivor) == "keep" || read_file(survivor) == "data") << c.name;
    }
  }
}

// A mount inside the work directory, also a bind mount from the same file
// system (same device), holds someone else's files.
TEST(OwnedNodeRemoval, MountsInsideAreNeverEntered) {
  struct Case {
    const char* name;
    // The deeper mount point, "a/b", makes sure that the check is repeated while descending and
    // not just made for the direct entries.
    const char* mount_point;  // relative to the work directory, "" for itself
  };
  const Case cases[] = {
      {"bind mount of a folder outside", "inner"},
      {"bind mount further down", "a/b"},
      {"work directory bound onto itself", ""},
  };
  // Travels through the child's exit status together with the RemovalOutcome values, so it must
  // differ from all of them.
  constexpr int cannot_mount = 77;
  for (const auto& c : cases) {
    ScratchFolder dir;
    const fs::path node = dir.path() / "veltrane-export-node";
    const fs::path mount_point = node / c.mount_point;
    fs::create_directories(mount_point);
    // With an empty mount point the work directory is bound onto itself. Device and inode then
    // equal the recorded ones, so a comparison of those two can't notice the mount.
    const fs::path tree = *c.mount_point == '\0' ? node : dir.path() / "outside";
    fs::create_directories(tree);
    make_file(tree / "precious", "keep");
    // Recorded in the parent before the child mounts anything, as a workspace would have done it.
    const media::workspace::Identity recorded = identity_of(node, true);
    // The mount lives in the child's own namespace and ends with it; what the
    // removal deleted through it stays deleted.
    ForkedChild child([&] {
      // The order matters: first a namespace of its own, then private propagation for the whole
      // tree, then the bind. Without the private step a shared mount could spread back to the
      // namespace of the test process.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(tree.c_str(), mount_point.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return cannot_mount;
      }
      // The outcome leaves the child as its exit status, since a failed expectation inside the
      // child would not reach the parent's test result.
      return static_cast<int>(media::workspace::remove_owned(node, recorded, true));
    });
    const int outcome = child.wait();
    // Mounting usually needs privileges. The skip returns from the whole test, so the remaining
    // cases are not tried either.
    if (outcome == cannot_mount) GTEST_SKIP() << "this process cannot make a mount namespace";
    EXPECT_EQ(outcome, static_cast<int>(media::workspace::RemovalOutcome::unsafe)) << c.name;
    // Read in the parent's namespace, where the bind mount does not exist, so this looks at the
    // real file and not at a view through the mount.
    EXPECT_EQ(read_file(tree / "precious"), "keep") << c.name;
  }
}

// Another process keeps exchanging a foreign file with the staging file under
// their two names: removals by the staging file's name may remove the staging
// file, never the foreign one.
TEST(OwnedNodeRemoval, FileSwappedInUnderTheNameIsNeverRemoved) {
  ScratchFolder dir;
  const fs::path staging = dir.path() / "staging.mkv";
  const fs::path other = dir.path() / "other.mkv";
  make_file(other, "keep");
  // Held open through all rounds so that the file can be watched whichever of the two names it has
  // at the moment.
  const media::workspace::Handle foreign(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(foreign.valid());
  // O_EXCL demands that the name is free. It is after a successful removal: an exchange needs both
  // names to exist, so the swapper fails without effect until the new file is there.
  const auto make_staging = [&] {
    const media::workspace::Handle file(::open(staging.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    EXPECT_TRUE(file.valid());
    // If the identity can't be read, the empty one stands in, and a removal with that deletes
    // nothing.
    return veltrane::platform::node_identity(file.get(), false).value_or(media::workspace::Identity{});
  };
  media::workspace::Identity ours = make_staging();
  int started[2];
  ASSERT_EQ(::pipe(started), 0);
  // Exchanges the two files without pause and has no end of its own; the test kills it after the
  // rounds.
  ForkedChild swapper([&]() -> int {
    ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    // Sent after the first exchange call, to release the parent's blocking read.
    if (::write(started[1], "s", 1) != 1) return 1;
    for (;;) ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
  });
  // The rounds begin once the swaps have.
  char byte = 0;
  ASSERT_EQ(::read(started[0], &byte, 1), 1);
  ::close(started[0]);
  ::close(started[1]);
  // Opened once for all rounds. The swaps rename files inside the folder and don't touch the
  // folder itself, so the handle stays good.
  std::vector<media::workspace::Handle> guards;
  ASSERT_TRUE(media::workspace::guard_ancestors(staging, guards));
  int removed = 0;
  // A thousand rounds at least, and on until one found the name ours between
  // two swaps: on a busy machine the swapper may win every one of the first.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The time limit applies just to rounds beyond the first thousand. If round 1000 is reached with
  // one removal made, the loop ends there.
  for (int round = 0; round < 1000 || (removed == 0 && std::chrono::steady_clock::now() < give_up); ++round) {
    // Starts from 0 in each round, so that work done in earlier rounds can't use up the allowance.
    std::uint32_t budget = 0;
    const media::workspace::RemovalOutcome outcome = media::workspace::remove_node(
        guards.back(), "staging.mkv", ours, false, budget, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    struct stat info {};
    ASSERT_EQ(::fstat(foreign.get(), &info), 0);
    // The exchange keeps the foreign file's link count at 1. It would fall to 0 if a removal had
    // deleted its name, and fstat on the open handle still shows that.
    ASSERT_EQ(info.st_nlink, 1u) << "the foreign file was removed in round " << round;
    // The exchange is atomic, so both names exist at any moment before the removal. Absent would
    // mean that a file had been lost or left under another name.
    ASSERT_NE(outcome, media::workspace::RemovalOutcome::absent) << "a name was lost in round " << round;
    if (outcome == media::workspace::RemovalOutcome::removed) {
      ++removed;
      // The new file has an identity of its own, so ours must be renewed or the later rounds would
      // find nothing they may remove. Other outcomes keep the file and the identity.
      ours = make_staging();
    }
  }
  // Without at least one success the rounds would prove nothing, because a removal that refuses
  // everything would pass them too.
  EXPECT_GT(removed, 0);
  ::kill(swapper.pid(), SIGKILL);
  // The swapper must be gone before the folder is listed, or names could change during the
  // listing. Its result is of no interest, as it was killed.
  swapper.wait();
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"other.mkv", "staging.mkv"})) << "nothing left under a removal name";
}

TEST(OwnedNodeRemoval, BudgetEndsAnAttemptAndTheNextGoesOnFromWhatIsLeft) {
  ScratchFolder dir;
  const fs::path work = dir.path() / "work";
  fs::create_directory(work);
  // The count has to exceed max_nodes_per_attempt, or the first attempt would finish. Each handle
  // closes at the end of its turn, so the files don't use up descriptors.
  for (int i = 0; i < 5000; ++i) {
    const media::workspace::Handle file(
        ::open((work / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid());
  }
  const media::workspace::Identity recorded = identity_of(work, true);

  std::vector<media::workspace::Handle> guards;
  ASSERT_TRUE(media::workspace::guard_ancestors(work, guards));
  std::uint32_t budget = 0;
  // Far enough away that the node budget, and not the time, must be what ends the first attempt.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_EQ(media::workspace::remove_node(guards.back(), "work", recorded, true, budget, deadline),
            media::workspace::RemovalOutcome::busy);
  // The budget counts upwards and includes the node that went over the limit, which is counted but
  // not deleted.
  EXPECT_EQ(budget, media::workspace::max_nodes_per_attempt + 1);
  // The work directory uses one of the counted nodes itself. With a limit of 10, say, the folder
  // is node 1, nine files go as nodes 2 to 10, and the count of 11 stops the attempt.
  EXPECT_EQ(entry_count(work), 5000u - (media::workspace::max_nodes_per_attempt - 1))
      << "what one attempt deleted stays deleted";

  // The identity recorded before the first attempt still fits, although the folder has lost many
  // entries since.
  EXPECT_EQ(media::workspace::remove_owned(work, recorded, true), media::workspace::RemovalOutcome::removed);
  EXPECT_FALSE(fs::exists(work));

  budget = 0;
  // The folder no longer exists, yet the answer is busy and not absent: with the deadline passed,
  // the attempt may not claim a result.
  EXPECT_EQ(media::workspace::remove_node(guards.back(), "work", std::nullopt, true, budget,
                                          std::chrono::steady_clock::now()),
            media::workspace::RemovalOutcome::busy)
      << "a passed deadline ends the attempt";
}

TEST(OwnedNodeRemoval, UnrecordedIdentityDeletesNothing) {
  ScratchFolder dir;
  make_file(dir.path() / "exists");
  // The samples have a zero in the second part, the third part or everywhere. One zero among these
  // two is enough to make the identity count as unrecorded.
  for (const media::workspace::Identity unrecorded :
       {media::workspace::Identity{}, media::workspace::Identity{1, 0, 5}, media::workspace::Identity{1, 5, 0}}) {
    // A missing node is reported as absent even without a usable identity, as there is nothing
    // left to protect.
    EXPECT_EQ(media::workspace::remove_owned(dir.path() / "missing", unrecorded, false),
              media::workspace::RemovalOutcome::absent);
    // Here something has the name, and without a recorded identity nobody can tell whose it is.
    EXPECT_EQ(media::workspace::remove_owned(dir.path() / "exists", unrecorded, false),
              media::workspace::RemovalOutcome::unsafe);
    EXPECT_TRUE(fs::exists(dir.path() / "exists"));
  }
}

TEST(CleanupRecord, RetiresTheRecordOnlyWhenBothNodesAreGone) {
  struct Case {
    const char* name;
    // Runs after the record, the nodes and the handles are ready, and changes the disk to what the
    // cleanup will meet.
    std::function<void(const media::workspace::Record&, const fs::path& registry)> arrange;
    media::workspace::Result expected;
    // Speaks of the name in the registry, not of the file behind it. In the last case the name is
    // held by a foreign file.
    bool record_stays;
  };
  const Case cases[] = {
      {"both removed", [](const media::workspace::Record&, const fs::path&) {}, {1, 0, 0, 0, {}}, false},
      {"both already gone",
       [](const media::workspace::Record& r, const fs::path&) {
         // Nodes that are gone beforehand count as cleaned, the same as nodes removed now, so the
         // record can be retired.
         fs::remove(r.staging_file);
         fs::remove_all(r.local_directory);
       },
       {1, 0, 0, 0, {}},
       false},
      {"work directory with a link inside",
       [](const media::workspace::Record& r, const fs::path& registry) {
         // The link leads to the registry, so a removal that followed it would delete the record
         // as well.
         fs::create_symlink(registry, r.local_directory / "link");
       },
       {0, 0, 0, 1, {media::workspace::unsafe_workspace_message}},
       true},
      {"staging folder swapped for a link",
       [](const media::workspace::Record& r, const fs::path& registry) {
         // The staging file can still be reached through the link, but its folder is not the real
         // one any more. The record must stay for a later attempt.
         const fs::path share = r.staging_file.parent_path();
         fs::rename(share, registry.parent_path() / "real-share");
         fs::create_directory_symlink(registry.parent_path() / "real-share", share);
       },
       {0, 0, 1, 0, {media::workspace::busy_workspace_message}},
       true},
      {"record name taken by another file",
       [](const media::workspace::Record&, const fs::path& registry) {
         // The open record handle now refers to "moved.job". Deleting by name would hit the
         // foreign file, so the record is reported as not retired.
         const fs::path name = registry / (std::string(token) + ".job");
         fs::rename(name, registry / "moved.job");
         make_file(name, "someone else's");
       },
       {1 - 1, 0, 1, 0, {media::workspace::unretired_record_message}},
       true},
  };
  for (const auto& c : cases) {
    ScratchFolder dir;
    const fs::path registry = dir.path() / "registry";
    fs::create_directories(registry);
    fs::create_directories(dir.path() / "share");
    media::workspace::Record record;
    record.token = token;
    record.destination = dir.path() / "share" / "out.mkv";
    record.local_directory = dir.path() / (std::string("veltrane-export-") + token);
    record.staging_file = dir.path() / "share" / (std::string(".veltrane-delivery-") + token + ".mkv");
    fs::create_directory(record.local_directory);
    make_file(record.local_directory / "part.h264");
    make_file(record.staging_file);
    // Both nodes exist and are filled by now, so the record holds identities that match unless
    // arrange changes something.
    record.local_directory_identity = identity_of(record.local_directory, true);
    record.staging_file_identity = identity_of(record.staging_file, false);
    const std::string record_name = std::string(token) + ".job";
    // The file stays empty, because cleanup_record receives the decoded record as an argument. The
    // handle shows which file the record name should stand for.
    const media::workspace::Handle record_file(
        ::open((registry / record_name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(record_file.valid());
    std::vector<media::workspace::Handle> guards;
    // Taken before arrange, so that guards.back() is the registry folder in which the record name
    // is looked up.
    ASSERT_TRUE(media::workspace::guard_ancestors(registry / record_name, guards));

    c.arrange(record, registry);
    media::workspace::Result result;
    media::workspace::cleanup_record(record, record_file, guards.back(), record_name, result);
    EXPECT_EQ(result.cleaned, c.expected.cleaned) << c.name;
    EXPECT_EQ(result.deferred, c.expected.deferred) << c.name;
    EXPECT_EQ(result.rejected, c.expected.rejected) << c.name;
    // Compares the messages as well, including their number: a clean run must leave none.
    EXPECT_EQ(result.errors, c.expected.errors) << c.name;
    EXPECT_EQ(fs::exists(registry / record_name), c.record_stays) << c.name;
    // The nodes are checked just for the cleaned cases; in the others one of them may remain or be
    // out of reach.
    if (c.expected.cleaned == 1) {
      EXPECT_FALSE(fs::exists(record.local_directory)) << c.name;
      EXPECT_FALSE(fs::exists(record.staging_file)) << c.name;
    }
  }
}
