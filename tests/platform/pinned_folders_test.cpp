/*
 * Exercises, on real folders, file operations that start from an open folder descriptor instead of
 * a path. pin_ancestors walks a path from the root and keeps a descriptor for each ancestor; the
 * last of these is the kind of parent that the open and create calls take together with a bare
 * name. Links are refused or reported as links, not followed. The last test covers a lock tied to
 * one opening of a file. Many steps build on earlier ones in the same test, so their order
 * matters.
 */
#include "platform/pinned_folders.h"
#include "tests/support/test_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

using namespace veltrane::platform;
namespace fs = std::filesystem;
using veltrane::test::ScratchFolder;

TEST(PinnedFolders, AncestorsArePinnedFromRootAndLinksRefused) {
  ScratchFolder dir;
  fs::create_directories(dir.path() / "a" / "b");
  std::vector<Descriptor> guards;
  ASSERT_TRUE(pin_ancestors(dir.path() / "a" / "b" / "node", guards));
  const auto depth = std::distance(dir.path().begin(), dir.path().end());  // "/" and each folder
  // For a scratch folder /tmp/x the depth is 3 (/, tmp, x); a and b bring it to 5 guards. The node
  // itself gets none and need not exist.
  EXPECT_EQ(static_cast<long>(guards.size()), depth + 2);
  // The last guard is the parent itself, whatever happens to its name later.
  fs::rename(dir.path() / "a", dir.path() / "moved");
  std::ofstream(dir.path() / "moved" / "b" / "here") << "x";
  Descriptor node;
  EXPECT_EQ(open_node_at(guards.back().get(), "here", false, node), NodeOpen::opened);

  fs::create_directory_symlink(dir.path() / "moved", dir.path() / "link");
  // In turn: a link in the middle of the path, a link as the direct parent, a regular file where a
  // folder is needed, and a path that does not start at the root.
  for (const auto& through : {dir.path() / "link" / "b" / "node", dir.path() / "link" / "node",
                              dir.path() / "moved" / "b" / "here" / "node", fs::path("relative/node")}) {
    std::vector<Descriptor> refused;
    EXPECT_FALSE(pin_ancestors(through, refused)) << through;
  }
}

TEST(PinnedFolders, NodesOpenByKindWithoutFollowingLinks) {
  ScratchFolder dir;
  fs::create_directory(dir.path() / "folder");
  std::ofstream(dir.path() / "file") << "x";
  fs::create_symlink(dir.path() / "file", dir.path() / "file-link");
  fs::create_directory_symlink(dir.path() / "folder", dir.path() / "folder-link");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_hard_link(dir.path() / "file", dir.path() / "second-name");
  const Descriptor parent(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));

  struct Case {
    const char* name;
    bool folder;
    NodeOpen expected;
  };
  // A link counts as the wrong kind even when its target is of the kind asked for; absent is kept
  // for a name that does not exist.
  const Case cases[] = {
      {"file", false, NodeOpen::opened},         {"folder", true, NodeOpen::opened},
      {"file", true, NodeOpen::wrong_kind},      {"folder", false, NodeOpen::wrong_kind},
      {"file-link", false, NodeOpen::wrong_kind}, {"folder-link", true, NodeOpen::wrong_kind},
      {"fifo", false, NodeOpen::wrong_kind},     {"fifo", true, NodeOpen::wrong_kind},
      {"missing", false, NodeOpen::absent},
  };
  for (const auto& c : cases) {
    Descriptor node;
    EXPECT_EQ(open_node_at(parent.get(), c.name, c.folder, node), c.expected) << c.name << " folder " << c.folder;
  }

  // A file with a second name has no identity of its own; a single-link one has.
  Descriptor file;
  ASSERT_EQ(open_node_at(parent.get(), "file", false, file), NodeOpen::opened);
  EXPECT_FALSE(node_identity(file.get(), false).has_value());
  // The descriptor stays open while the link count drops from 2 to 1, so the same file gains an
  // identity without being reopened.
  fs::remove(dir.path() / "second-name");
  const auto identity = node_identity(file.get(), false);
  ASSERT_TRUE(identity.has_value());
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "file").c_str(), &info), 0);
  EXPECT_EQ(identity->file_index, info.st_ino);
  EXPECT_EQ(identity->volume_serial_number, info.st_dev);
  EXPECT_GE(identity->creation_time, 1u);
  EXPECT_FALSE(node_identity(file.get(), true).has_value());

  const Descriptor readable(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(list_folder(parent.get(), 100).has_value()) << "a path-only descriptor cannot be listed";
  const auto entries = list_folder(readable.get(), 100);
  ASSERT_TRUE(entries.has_value());
  std::vector<std::pair<std::string, EntryKind>> kinds;
  for (const auto& e : *entries) kinds.emplace_back(e.name, e.kind);
  // Folder order is unspecified, so sort before comparing. second-name was removed above, which
  // leaves five entries; . and .. are not reported.
  std::sort(kinds.begin(), kinds.end());
  const std::vector<std::pair<std::string, EntryKind>> expected{{"fifo", EntryKind::other},
                                                                 {"file", EntryKind::file},
                                                                 {"file-link", EntryKind::link},
                                                                 {"folder", EntryKind::folder},
                                                                 {"folder-link", EntryKind::link}};
  EXPECT_EQ(kinds, expected);
  // The limit cuts the listing short at 2 of the 5 entries instead of failing.
  EXPECT_EQ(list_folder(readable.get(), 2)->size(), 2u);
}

TEST(PinnedFolders, FilesAndFoldersAreMadeNewAndNeverThroughALink) {
  ScratchFolder dir;
  std::ofstream(dir.path() / "existing") << "keep";
  fs::create_symlink(dir.path() / "target", dir.path() / "dangling");
  fs::create_symlink(dir.path() / "existing", dir.path() / "file-link");
  const Descriptor parent(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const auto mode_of = [&](const char* name) {
    struct stat info {};
    EXPECT_EQ(::lstat((dir.path() / name).c_str(), &info), 0) << name;
    return info.st_mode & 07777;
  };

  EXPECT_FALSE(create_file_at(parent.get(), "existing", 0600).valid());
  EXPECT_FALSE(create_file_at(parent.get(), "dangling", 0600).valid());
  // The last argument allows a missing file to be created. Following the link here would create
  // target, which the exists check below would catch.
  EXPECT_FALSE(open_file_at(parent.get(), "dangling", true).valid());
  EXPECT_FALSE(open_file_at(parent.get(), "file-link", false).valid());
  EXPECT_FALSE(fs::exists(dir.path() / "target")) << "nothing made through the link";
  EXPECT_EQ(veltrane::test::read_file(dir.path() / "existing"), "keep");

  // umask can only be read by setting it, so set it and put the old value back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_TRUE(create_file_at(parent.get(), "new", 0640).valid());
  // The requested mode passes through the umask: 0640 stays 0640 under 022 and becomes 0600 under
  // 077.
  EXPECT_EQ(mode_of("new"), 0640u & ~mask);
  EXPECT_FALSE(open_file_at(parent.get(), "missing", false).valid());
  EXPECT_TRUE(open_file_at(parent.get(), "made", true).valid());
  EXPECT_EQ(mode_of("made"), 0600u);
  EXPECT_TRUE(open_file_at(parent.get(), "existing", false).valid());

  EXPECT_EQ(make_folder_at(parent.get(), "folder"), 0);
  EXPECT_EQ(mode_of("folder"), 0700u);
  // The error number is the return value, and a link occupies its name even when its target is
  // missing.
  EXPECT_EQ(make_folder_at(parent.get(), "folder"), EEXIST);
  EXPECT_EQ(make_folder_at(parent.get(), "dangling"), EEXIST);
  EXPECT_TRUE(owned_by_current_user(parent.get()));
}

// The lock belongs to one opening of the file: a second opening, even in the
// same process, is refused until the first closes, as another process would be.
TEST(FileLocks, WholeFileLockBelongsToOneOpening) {
  ScratchFolder dir;
  const fs::path file = dir.write("record", "x");
  Descriptor first(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  // A separate open, not a duplicate, makes this an owner of its own. Process-wide record locks
  // would grant the second descriptor the lock too, so the refusal below rules them out.
  const Descriptor second(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(lock_whole_file(first.get(), false));
  EXPECT_TRUE(lock_whole_file(first.get(), false)) << "the holder may take it again";
  EXPECT_FALSE(lock_whole_file(second.get(), false));
  first.close();
  EXPECT_TRUE(lock_whole_file(second.get(), true));
}
