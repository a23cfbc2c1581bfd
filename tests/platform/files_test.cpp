#include "platform/files.h"
#include "platform/user_folders.h"
#include "tests/support/test_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace veltrane::platform;
namespace fs = std::filesystem;

namespace {

using veltrane::test::read_file;
using veltrane::test::ScratchFolder;

}  // namespace

TEST(WorkFile, PublishReplacesTargetAndLeavesNoSibling) {
  ScratchFolder dir;
  const auto target = dir.path() / "out.bin";
  std::ofstream(target) << "old";
  ASSERT_TRUE(write_file_atomic(target, "new contents"));
  EXPECT_EQ(read_file(target), "new contents");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WorkFile, MediaPublishFormsReplaceOrRefuseAsAsked) {
  struct Case {
    bool target_exists;
    bool no_replace;
    bool published;
    const char* target_after;
  };
  const Case cases[] = {
      {false, false, true, "new"},
      {true, false, true, "new"},
      {false, true, true, "new"},
      {true, true, false, "old"},
  };
  for (const Case& c : cases) {
    ScratchFolder dir;
    const auto target = dir.path() / "out.mkv";
    if (c.target_exists) std::ofstream(target) << "old";
    {
      auto work = WorkFile::create(unique_sibling(target, "veltrane-work"));
      ASSERT_TRUE(work.has_value());
      ASSERT_TRUE(work->write("new"));
      bool taken = false;
      const bool published = c.no_replace ? work->publish_new(target, nullptr, &taken) : work->publish_replacing(target);
      EXPECT_EQ(published, c.published) << c.target_exists << c.no_replace;
      EXPECT_EQ(taken, !c.published);
    }
    EXPECT_EQ(read_file(target), c.target_after);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.mkv"});  // the refused work file is removed
  }
}

TEST(WorkFile, ReservationIsExclusiveAndDiscardRemovesOnlyItsFile) {
  ScratchFolder dir;
  const auto reserved = dir.path() / "work.part";
  std::string error;
  {
    auto work = WorkFile::create(reserved, &error);
    ASSERT_TRUE(work.has_value()) << error;
    EXPECT_FALSE(WorkFile::create(reserved).has_value());  // a second reservation of the same name fails
    EXPECT_TRUE(work->write("abc"));
  }
  EXPECT_FALSE(fs::exists(reserved));

  // A name that already exists (even a link to elsewhere) is never taken over.
  const auto victim = dir.path() / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, dir.path() / "link.part");
  EXPECT_FALSE(WorkFile::create(dir.path() / "link.part").has_value());
  EXPECT_EQ(read_file(victim), "keep");
}

TEST(WorkFile, PublishRefusesATargetThatIsNotARegularFile) {
  ScratchFolder dir;
  const auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink(fifo, dir.path() / "link-to-pipe");
  for (const char* name : {"pipe", "folder", "link-to-pipe"}) {
    SCOPED_TRACE(name);
    std::string error;
    EXPECT_FALSE(write_file_atomic(dir.path() / name, "text", &error));
    EXPECT_EQ(error, "target is not a regular file");
  }
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.path() / "link-to-pipe")));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"folder", "link-to-pipe", "pipe"}));  // no sibling left

  // A link to a regular file is replaced by the new file, as a rename does.
  const auto file = dir.path() / "file";
  std::ofstream(file) << "old";
  fs::create_symlink(file, dir.path() / "link-to-file");
  ASSERT_TRUE(write_file_atomic(dir.path() / "link-to-file", "new"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / "link-to-file")));
  EXPECT_EQ(read_file(dir.path() / "link-to-file"), "new");
  EXPECT_EQ(read_file(file), "old");
}

TEST(UserFolders, DataFolderIsPrivateAndRefusedWhenForeign) {
  ScratchFolder dir;
  ::setenv("LOCALAPPDATA", dir.path().c_str(), 1);
  const auto folder = data_folder();
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, dir.path() / "Veltranium");
  struct stat info {};
  ASSERT_EQ(::stat(folder->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A symlink in place of the folder is refused, not followed.
  fs::remove(*folder);
  fs::create_directory(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", *folder);
  EXPECT_FALSE(data_folder().has_value());
  ::unsetenv("LOCALAPPDATA");
}

TEST(UserFolders, RuntimeFolderExistsAndIsOwned) {
  const auto folder = runtime_folder();
  ASSERT_TRUE(folder.has_value());
  struct stat info {};
  ASSERT_EQ(::lstat(folder->c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_uid, ::geteuid());
}

TEST(ReadOnlyFile, StateShowsGrowthAndReplacement) {
  ScratchFolder dir;
  const fs::path path = dir.path() / "media.bin";
  { std::ofstream(path, std::ios::binary) << "abcd"; }
  const auto file = ReadOnlyFile::open(path);
  ASSERT_TRUE(file.has_value());
  file->advise_random_access();
  const auto opened = file->state();
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->size, 4u);
  EXPECT_EQ(ReadOnlyFile::open(path)->state(), opened);  // a second open sees the same file

  { std::ofstream(path, std::ios::binary | std::ios::app) << "e"; }
  EXPECT_NE(file->state(), opened);

  // Replaced under its name: the name leads to another inode, the descriptor keeps the old one.
  const fs::path other = dir.path() / "other.bin";
  { std::ofstream(other, std::ios::binary) << "abcd"; }
  const auto before = file->state();
  fs::rename(other, path);
  EXPECT_EQ(file->state(), before);
  EXPECT_NE(ReadOnlyFile::open(path)->state()->inode, before->inode);
}

TEST(ReadRegularFile, ReadsWholeFilesWithinTheLimitOnly) {
  ScratchFolder dir;
  const std::string text(70000, 'p');  // more than one read
  const fs::path path = dir.write("edit.vproj", text);
  EXPECT_EQ(read_regular_file(path, text.size()), text);
  EXPECT_EQ(read_regular_file(path, UINT64_MAX), text);
  EXPECT_EQ(read_regular_file(dir.write("empty", ""), 0), "");
  EXPECT_EQ(read_regular_file(path, text.size() - 1), std::nullopt);

  // Nothing that is not a regular file is read: no blocking on a pipe without
  // writer, no endless device.
  const fs::path fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& refused : {fifo, fs::path("/dev/zero"), dir.path(), dir.path() / "missing"}) {
    EXPECT_EQ(read_regular_file(refused, 1 << 20), std::nullopt) << refused;
  }
}
namespace veltrane::platform {
namespace {

TEST(UniqueSibling, LongNamesStayWithinTheNameLimit) {
  const veltrane::test::ScratchFolder folder;
  for (const std::string& name : {std::string(240, 'a'), std::string(255, 'b'), std::string(120, '\xc3') + "\xa9"}) {
    const std::filesystem::path sibling = unique_sibling(folder.path() / name, "veltrane-partial");
    EXPECT_LE(sibling.filename().string().size(), 255u);
    EXPECT_TRUE(WorkFile::create(sibling).has_value()) << name.size();
  }
}

TEST(ReadOwnFile, OnlyOwnRegularFilesWithinTheLimit) {
  const veltrane::test::ScratchFolder folder;
  const std::filesystem::path file = folder.path() / "cache.json";
  std::ofstream(file) << "0123456789";
  EXPECT_EQ(read_own_file(file, 10), "0123456789");
  EXPECT_FALSE(read_own_file(file, 9));
  std::filesystem::create_symlink(file, folder.path() / "link.json");
  EXPECT_FALSE(read_own_file(folder.path() / "link.json", 100));
  std::filesystem::create_symlink("/dev/zero", folder.path() / "zero.json");
  EXPECT_FALSE(read_own_file(folder.path() / "zero.json", 100));
  ASSERT_EQ(::mkfifo((folder.path() / "fifo.json").c_str(), 0600), 0);
  EXPECT_FALSE(read_own_file(folder.path() / "fifo.json", 100));  // returns at once, no writer needed
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(read_own_file(file, 100));
  }
}

TEST(EnsurePrivateFolder, FoldersOthersMayWriteAreNotTrusted) {
  const veltrane::test::ScratchFolder folder;
  const std::filesystem::path shared = folder.path() / "shared";
  ASSERT_TRUE(ensure_private_folder(shared));
  ASSERT_EQ(::chmod(shared.c_str(), 0770), 0);
  EXPECT_FALSE(ensure_private_folder(shared));
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  EXPECT_TRUE(ensure_private_folder(shared));
}

}  // namespace
}  // namespace veltrane::platform
