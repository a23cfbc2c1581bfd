/*
 * Exercises the file layer on real scratch folders: work files that are published or discarded,
 * moves, front insertion, bounded names, limited reads and private folders. Tests that depend on
 * file system features run again under simulated limits, so that the fallback paths are taken on a
 * machine that has the features. The usual pattern is to prepare a folder, make one call, then
 * compare both the contents and the list of entries, since a leftover sibling counts as a failure.
 * The user folder tests steer data_folder through LOCALAPPDATA and unset it afterwards.
 */
#include "platform/files.h"
#include "platform/user_folders.h"
#include "tests/core/forked_child.h"
#include "tests/support/test_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>

using namespace veltrane::platform;
namespace fs = std::filesystem;

namespace {

using veltrane::test::read_file;
using veltrane::test::ScratchFolder;

// Acts for one scope as a file system without the given features.
class SimulatedLimits {
 public:
  // The limits hold until they are set again, and the destructor restores the defaults rather than
  // the previous limits. Two of these scopes must not be nested, or the inner one's end lifts the
  // outer one's limits.
  explicit SimulatedLimits(SimulatedFileSystemLimits limits) { simulate_file_system_limits(limits); }
  SimulatedLimits(const SimulatedLimits&) = delete;
  SimulatedLimits& operator=(const SimulatedLimits&) = delete;
  ~SimulatedLimits() { simulate_file_system_limits({}); }
};

// Every way a work file reaches its target: unnamed and linked in, named and
// renamed, named and linked where RENAME_NOREPLACE is missing.
const SimulatedFileSystemLimits all_limits[] = {{false, false}, {true, false}, {true, true}};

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
  // Only one combination refuses: the target exists and replacing is not allowed. Then the old
  // contents must survive.
  const Case cases[] = {
      {false, false, true, "new"},
      {true, false, true, "new"},
      {false, true, true, "new"},
      {true, true, false, "old"},
  };
  for (const SimulatedFileSystemLimits& limits : all_limits) {
    const SimulatedLimits simulated(limits);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << limits.no_unnamed_files << limits.no_rename_noreplace << c.target_exists
                                      << c.no_replace);
      // A fresh folder for each case, so that the exact list of entries can be checked at the end.
      ScratchFolder dir;
      const auto target = dir.path() / "out.mkv";
      if (c.target_exists) std::ofstream(target) << "old";
      {
        // The inner scope destroys the work file before the folder is listed, so an unpublished
        // one has been cleaned up by then.
        auto work = WorkFile::create(unique_sibling(target, "veltrane-work"));
        ASSERT_TRUE(work.has_value());
        // Checked in one direction only: with no simulated limit the real file system may still
        // lack unnamed files, and a named work file is then correct.
        if (limits.no_unnamed_files) {
          EXPECT_TRUE(work->is_named());
        }
        ASSERT_TRUE(work->write("new"));
        EXPECT_EQ(read_file(work->path()), "new");  // audits read the work file back by this name
        // Only publish_new receives this flag. It must turn true when the name was occupied and
        // stay false after a successful publish; the replacing form leaves it at its initial
        // false.
        bool taken = false;
        const bool published =
            c.no_replace ? work->publish_new(target, nullptr, &taken) : work->publish_replacing(target);
        EXPECT_EQ(published, c.published);
        EXPECT_EQ(taken, !c.published);
      }
      EXPECT_EQ(read_file(target), c.target_after);
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.mkv"});  // no work file or hidden link is left
    }
  }
}

TEST(Files, MoveToFreeNameNeverReplaces) {
  // The first and last entries differ in RENAME_NOREPLACE, the feature that matters to this move;
  // the middle entry has it just as the first does.
  for (const SimulatedFileSystemLimits& limits : {all_limits[0], all_limits[2]}) {
    const SimulatedLimits simulated(limits);
    for (const bool taken_before : {false, true}) {
      SCOPED_TRACE(testing::Message() << "no RENAME_NOREPLACE " << limits.no_rename_noreplace << " taken "
                                      << taken_before);
      ScratchFolder dir;
      const fs::path from = dir.path() / "range.mkv";
      const fs::path target = dir.path() / "joined.mkv";
      std::ofstream(from) << "range";
      if (taken_before) std::ofstream(target) << "theirs";
      // Starts as the opposite of the expected answer, so the call must write the flag on success
      // as well as on refusal.
      bool taken = !taken_before;
      EXPECT_EQ(move_to_free_name(from, target, &taken), !taken_before);
      EXPECT_EQ(taken, taken_before);
      EXPECT_EQ(read_file(target), taken_before ? "theirs" : "range");
      // A refused move leaves the source where it was, so nothing is lost.
      EXPECT_EQ(fs::exists(from), taken_before);
    }
  }
}

// Bytes inserted at a file's start read as zeros before the old content;
// where the file system (or the seam) refuses, the file stays as it was, and
// a descriptor that may not write fails with the system's words.
TEST(Files, InsertFileFrontShiftsTheContentOrLeavesItAlone) {
  ScratchFolder dir;
  const auto path = dir.path() / "data.bin";
  std::string content;
  // The content has letters only, so inserted zero bytes cannot be mistaken for it.
  for (int i = 0; i < 10000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  struct Case {
    bool refused;     // the seam acts as a file system without the insertion
    int open_flags;
  };
  for (const Case c : {Case{false, O_RDWR}, Case{true, O_RDWR}, Case{false, O_RDONLY}}) {
    SCOPED_TRACE(std::to_string(c.refused) + " " + std::to_string(c.open_flags));
    // Written anew in each round, because a successful insertion has shifted the file of the round
    // before.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    SimulatedLimits limits({.no_front_insertion = c.refused});
    const int fd = ::open(path.c_str(), c.open_flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // With a writable descriptor and no simulated refusal the outcome depends on the real file
    // system, so the test fixes no outcome for that case and checks only that the file agrees with
    // what was reported.
    const FrontInsertion inserted = insert_file_front(fd, 100);
    ::close(fd);
    if (c.refused) {
      EXPECT_EQ(inserted.outcome, FrontInsertion::Outcome::unsupported);
    } else if (c.open_flags == O_RDONLY) {
      EXPECT_EQ(inserted.outcome, FrontInsertion::Outcome::failed);  // EBADF, before any file system's own test
      EXPECT_FALSE(inserted.error.empty());
    }
    if (inserted.outcome == FrontInsertion::Outcome::inserted) {
      // More than the 100 bytes asked for may be inserted. A caller has to shift its offsets by
      // the reported count and not by its request.
      EXPECT_GE(inserted.bytes, 100U);
      EXPECT_EQ(read_file(path), std::string(inserted.bytes, '\0') + content);
    } else {
      EXPECT_EQ(inserted.bytes, 0U);
      EXPECT_EQ(read_file(path), content);
    }
  }
}

TEST(WorkFile, UnnamedWorkFileLeavesNothingWhenDiscardedOrKilled) {
  ScratchFolder dir;
  const auto target = dir.path() / "out.mkv";
  {
    auto work = WorkFile::create(unique_sibling(target, "veltrane-work"));
    ASSERT_TRUE(work.has_value());
    // The skip leaves the whole test, so the part with killed writers does not run on such a file
    // system either.
    if (work->is_named()) GTEST_SKIP() << "the scratch folder's file system has no O_TMPFILE";
    ASSERT_TRUE(work->write(std::string(1 << 20, 'x')));
    // The megabyte is written and the file still open, yet the folder shows no entry.
    EXPECT_TRUE(dir.entries().empty());
  }
  EXPECT_TRUE(dir.entries().empty());

  // A writer killed mid-write: the unnamed file goes with the process.
  for (const SimulatedFileSystemLimits& limits : {all_limits[0], all_limits[1]}) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    veltrane::test::ForkedChild child([&] {
      // Set inside the child, so the limits of the test process stay untouched.
      simulate_file_system_limits(limits);
      auto work = WorkFile::create(unique_sibling(target, "veltrane-work"));
      if (!work || !work->write(std::string(1 << 20, 'x')) || ::write(ready[1], "r", 1) != 1) return 3;
      for (;;) ::pause();
    });
    char byte = 0;
    // The byte is sent only after the megabyte has been written, so the kill meets a work file
    // that has contents.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ::kill(child.pid(), SIGKILL);
    // The child loops in pause and never returns from its function, so it can end only by the
    // signal, which wait reports as -1.
    EXPECT_EQ(child.wait(), -1);
    // Only the named fallback leaves its file behind.
    EXPECT_EQ(dir.entries().size(), limits.no_unnamed_files ? 1u : 0u);
    // Clears what the named fallback left, so each round counts from an empty folder.
    for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path());
  }
}

TEST(WorkFile, ReplacingKeepsTheReplacedFilesModeAndOwner) {
  // Only root may give a file to another owner, so the ownership half of the test runs for root
  // alone.
  const bool root = ::geteuid() == 0;
  using Replace = std::function<bool(const fs::path& target)>;
  // The steps stop at the first failure, and the work file's destructor then discards it.
  const auto through_work_file = [](const fs::path& target) {
    auto work = WorkFile::create(unique_sibling(target, "veltrane-work"));
    return work && work->write("new") && work->publish_replacing(target);
  };
  const std::pair<const char*, Replace> writers[] = {
      {"write_file_atomic", [](const fs::path& target) { return write_file_atomic(target, "new"); }},
      {"publish_replacing", through_work_file},
      {"replace_file",
       [](const fs::path& target) {
         // The staged file gets its mode from the umask and its owner from the process, so a mode
         // or owner that matches the target's afterwards must have been carried over.
         const fs::path staged = target.parent_path() / "staged";
         std::ofstream(staged) << "new";
         return replace_file(staged, target);
       }},
  };
  // These two entries differ in named against unnamed work files. The third adds only the lack of
  // RENAME_NOREPLACE, which concerns publishing to a free name and not replacing.
  for (const SimulatedFileSystemLimits& limits : {all_limits[0], all_limits[1]}) {
    const SimulatedLimits simulated(limits);
    for (const auto& [name, replace] : writers) {
      // Under a umask of 022 a plain new file would get 0644, which is none of these three, so a
      // mode that is not carried over shows.
      for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0664}}) {
        SCOPED_TRACE(testing::Message() << name << " named " << limits.no_unnamed_files << " mode " << mode);
        ScratchFolder dir;
        const fs::path target = dir.path() / "out.mkv";
        std::ofstream(target) << "old";
        // chmod is not subject to the umask, so the target has exactly this mode.
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        if (root) {
          ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
        }
        ASSERT_TRUE(replace(target));
        EXPECT_EQ(read_file(target), "new");
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode);
        if (root) {
          EXPECT_EQ(info.st_uid, 65534u);
          EXPECT_EQ(info.st_gid, 65534u);
        }
      }
    }
  }
}

TEST(WorkFile, OnlyMissingNamesAndRegularFilesAreReplaceable) {
  ScratchFolder dir;
  const fs::path file = dir.write("file", "x");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink(file, dir.path() / "link-to-file");
  fs::create_symlink(dir.path() / "folder", dir.path() / "link-to-folder");
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
  // A link is judged by what it leads to: a regular file or nothing at all is replaceable, a
  // folder is not. The last case has a regular file where a parent folder is needed, so it does
  // not count as merely missing.
  const std::pair<fs::path, bool> cases[] = {
      {dir.path() / "missing", true},         {file, true},
      {dir.path() / "link-to-file", true},    {dir.path() / "dangling", true},
      {dir.path() / "fifo", false},           {dir.path() / "folder", false},
      {dir.path() / "link-to-folder", false}, {"/dev/null", false},
      {file / "below-a-file", false},
  };
  for (const auto& [path, replaceable] : cases) EXPECT_EQ(is_replaceable_destination(path), replaceable) << path;
}

TEST(WorkFile, ReservationIsExclusiveAndDiscardRemovesOnlyItsFile) {
  // An unnamed work file takes no name until it is published, so exclusiveness can be seen only
  // with the named fallback.
  const SimulatedLimits named({true, false});  // only the fallback reserves a name
  ScratchFolder dir;
  const auto reserved = dir.path() / "work.part";
  std::string error;
  {
    auto work = WorkFile::create(reserved, &error);
    ASSERT_TRUE(work.has_value()) << error;
    // The failed second attempt must leave the first reservation usable, which the next write
    // relies on.
    EXPECT_FALSE(WorkFile::create(reserved).has_value());  // a second reservation of the same name fails
    EXPECT_TRUE(work->write("abc"));
  }
  // The work file was never published, so the end of its scope removed it together with its name.
  EXPECT_FALSE(fs::exists(reserved));

  // A name that already exists (even a link to elsewhere) is never taken over.
  const auto victim = dir.path() / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, dir.path() / "link.part");
  EXPECT_FALSE(WorkFile::create(dir.path() / "link.part").has_value());
  // Following the link would have opened the victim for writing; its unchanged contents show that
  // the name itself was refused.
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
    // The refusal has to come before any blocking open: a pipe without a reader would otherwise
    // hang the writer.
    EXPECT_FALSE(write_file_atomic(dir.path() / name, "text", &error));
    EXPECT_EQ(error, "target is not a regular file");
  }
  // symlink_status looks at the name itself, so a link replaced by a regular file would be noticed
  // here.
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
  // The name was replaced, not written through, so the file the link led to keeps its old
  // contents.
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
  // The link leads to a real folder of the same user, so a check that followed it would find a
  // directory there.
  fs::create_directory_symlink(dir.path() / "elsewhere", *folder);
  EXPECT_FALSE(data_folder().has_value());
  ::unsetenv("LOCALAPPDATA");
}

TEST(UserFolders, MissingBaseLevelsAreMadePrivate) {
  ScratchFolder dir;
  const auto base = dir.path() / "state" / "user";
  ::setenv("LOCALAPPDATA", base.c_str(), 1);
  // data_folder complains on stderr about an unusable folder. A base that is merely missing is
  // created instead, so nothing may be said.
  testing::internal::CaptureStderr();
  const auto folder = data_folder();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ::unsetenv("LOCALAPPDATA");
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, base / "Veltranium");
  // Two levels above the data folder were missing as well, and each one created on the way must be
  // 0700, not just the last.
  for (const auto& level : {dir.path() / "state", base, *folder}) {
    struct stat info {};
    ASSERT_EQ(::stat(level.c_str(), &info), 0) << level;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << level;
  }
}

TEST(UserFolders, UnusableDataFolderIsNamedOnceWithItsCause) {
  struct Case {
    const char* base;  // below the scratch folder
    std::function<void(const fs::path& root)> prepare;
    const char* named;  // below the scratch folder
    const char* cause;
  };
  // The message names the configured path, not always the component at fault: with a file at up,
  // it still names up/base. A file, a link and group write access at the data folder itself each
  // give their own cause.
  const Case cases[] = {
      {"base", [](const fs::path& root) { std::ofstream(root / "base") << "x"; }, "base", "Not a directory"},
      {"up/base", [](const fs::path& root) { std::ofstream(root / "up") << "x"; }, "up/base", "Not a directory"},
      {"base",
       [](const fs::path& root) {
         fs::create_directory(root / "base");
         std::ofstream(root / "base" / "Veltranium") << "x";
       },
       "base/Veltranium", "Not a directory"},
      {"base",
       [](const fs::path& root) {
         fs::create_directory(root / "base");
         // The link points back at the scratch folder, an existing directory, so being a link is
         // the cause that must be reported.
         fs::create_directory_symlink(root, root / "base" / "Veltranium");
       },
       "base/Veltranium", "a symbolic link"},
      {"base",
       [](const fs::path& root) {
         fs::create_directories(root / "base" / "Veltranium");
         fs::permissions(root / "base" / "Veltranium", fs::perms::group_write, fs::perm_options::add);
       },
       "base/Veltranium", "writable by other users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.named) + " " + c.cause);
    ScratchFolder dir;
    c.prepare(dir.path());
    ::setenv("LOCALAPPDATA", (dir.path() / c.base).c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(data_folder().has_value());
    // The second call fails as well but adds no text; the exact comparison below would catch a
    // repeated message. Each case has a new scratch folder and must still get its own message, so
    // one message per process would not do.
    EXPECT_FALSE(data_folder().has_value());
    const std::string said = testing::internal::GetCapturedStderr();
    ::unsetenv("LOCALAPPDATA");
    EXPECT_EQ(said, std::string(program_invocation_short_name) + ": LOCALAPPDATA " + (dir.path() / c.named).string() +
                        " is not a usable folder (" + c.cause +
                        "): index caches and the export cleanup registry are off\n");
  }
}

TEST(UserFolders, RuntimeFolderExistsAndIsOwned) {
  const auto folder = runtime_folder();
  ASSERT_TRUE(folder.has_value());
  struct stat info {};
  // lstat does not follow links, so a link to a folder fails the directory check below.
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
  // States taken through different descriptors compare equal as long as the file is unchanged, so
  // a state can be kept and compared after reopening.
  EXPECT_EQ(ReadOnlyFile::open(path)->state(), opened);  // a second open sees the same file

  { std::ofstream(path, std::ios::binary | std::ios::app) << "e"; }
  EXPECT_NE(file->state(), opened);

  // Rewritten in place at its size with its last-write time put back: the change time tells.
  const auto grown = file->state();
  // Overwrites the first two bytes, turning abcde into ABcde, and restores the modification time.
  // Size and time then match, so a comparison of those two alone would miss the change.
  veltrane::test::rewrite_in_place_keeping_time(path, {'A', 'B'});
  const auto rewritten = file->state();
  ASSERT_TRUE(grown && rewritten);
  EXPECT_EQ(rewritten->size, grown->size);
  EXPECT_EQ(rewritten->modified_seconds, grown->modified_seconds);
  EXPECT_EQ(rewritten->modified_nanoseconds, grown->modified_nanoseconds);
  EXPECT_NE(rewritten, grown);
  EXPECT_EQ(read_file(path), "ABcde");

  // Replaced under its name: the name leads to another inode, the descriptor keeps the old one.
  const fs::path other = dir.path() / "other.bin";
  { std::ofstream(other, std::ios::binary) << "abcd"; }
  const auto before = file->state();
  // The rename takes the name away from the first file, but its inode lives on as long as the
  // descriptor is open.
  fs::rename(other, path);
  // Its own size and time stay (its change time moves: it lost its name).
  EXPECT_EQ(file->state()->inode, before->inode);
  // This comparison has to tolerate a moved change time, unlike the equality of whole states,
  // which would report a difference here.
  EXPECT_TRUE(same_written_content(*file->state(), *before));
  EXPECT_NE(ReadOnlyFile::open(path)->state()->inode, before->inode);
}

TEST(ReadRegularFile, ReadsWholeFilesWithinTheLimitOnly) {
  ScratchFolder dir;
  const std::string text(70000, 'p');  // more than one read
  const fs::path path = dir.write("edit.vproj", text);
  // The limit is inclusive: 70000 bytes pass with a limit of 70000. With 69999 the result is
  // nullopt and not a shortened text.
  EXPECT_EQ(read_regular_file(path, text.size()), text);
  // The largest possible limit must work too; a limit + 1 computed in 64 bits would wrap to 0.
  EXPECT_EQ(read_regular_file(path, UINT64_MAX), text);
  // An empty file within a limit of 0 is a success with empty text, not a failure.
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
  std::string non_ascii(120, '\xc3');
  non_ascii += '\xa9';
  // The names have 240, 255 and 121 bytes. The first is valid by itself, but with the 16 bytes of
  // the tag it would reach 256, one over the limit of 255, so the sibling has to shorten it.
  const std::string names[] = {std::string(240, 'a'), std::string(255, 'b'), non_ascii};
  for (const std::string& name : names) {
    const std::filesystem::path sibling = unique_sibling(folder.path() / name, "veltrane-partial");
    EXPECT_LE(sibling.filename().string().size(), 255u);
    // With named work files forced, create must really use the sibling name, so the file system
    // confirms that it is acceptable. The temporary work file is gone again at the end of that
    // statement.
    simulate_file_system_limits({true, false});
    EXPECT_TRUE(WorkFile::create(sibling).has_value()) << name.size();
    simulate_file_system_limits({});
    // The prefix and suffix take 1 + 18 bytes and must survive whole, so the name in the middle
    // gives way: of 240 bytes at most 236 fit, of 255 also 236, while 121 fit uncut.
    const std::filesystem::path hidden = bounded_sibling(folder.path() / name, ".", ".veltrane-link-1-2");
    EXPECT_EQ(hidden.filename().string().front(), '.');
    EXPECT_TRUE(hidden.filename().string().ends_with(".veltrane-link-1-2"));
    EXPECT_LE(hidden.filename().string().size(), 255u);
    EXPECT_TRUE(std::ofstream(hidden).good()) << name.size();
  }
  // A short name is not cut, and an empty prefix adds nothing.
  EXPECT_EQ(bounded_sibling("/a/out.mkv", {}, ".partial"), std::filesystem::path("/a/out.mkv.partial"));
}

TEST(ReadOwnFile, OnlyOwnRegularFilesWithinTheLimit) {
  const veltrane::test::ScratchFolder folder;
  const std::filesystem::path file = folder.path() / "cache.json";
  std::ofstream(file) << "0123456789";
  // The limit is inclusive: the ten bytes pass at 10 and are refused at 9.
  EXPECT_EQ(read_own_file(file, 10), "0123456789");
  EXPECT_FALSE(read_own_file(file, 9));
  std::filesystem::create_symlink(file, folder.path() / "link.json");
  // The link leads to the same file that was just read, well within the limit, so it is refused
  // for being a link.
  EXPECT_FALSE(read_own_file(folder.path() / "link.json", 100));
  std::filesystem::create_symlink("/dev/zero", folder.path() / "zero.json");
  EXPECT_FALSE(read_own_file(folder.path() / "zero.json", 100));
  ASSERT_EQ(::mkfifo((folder.path() / "fifo.json").c_str(), 0600), 0);
  EXPECT_FALSE(read_own_file(folder.path() / "fifo.json", 100));  // returns at once, no writer needed
  if (::geteuid() == 0) {
    // Contents, size and path stay the same and root could still read the file, so the foreign
    // owner alone causes the refusal.
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(read_own_file(file, 100));
  }
}

TEST(EnsurePrivateFolder, FoldersOthersMayWriteAreNotTrusted) {
  const veltrane::test::ScratchFolder folder;
  const std::filesystem::path shared = folder.path() / "shared";
  ASSERT_TRUE(ensure_private_folder(shared));
  ASSERT_EQ(::chmod(shared.c_str(), 0770), 0);
  // The owner has not changed; write access for the group is enough to refuse the folder, even
  // though it already exists.
  EXPECT_FALSE(ensure_private_folder(shared));
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  // Read access for others is accepted here, since the rule concerns writing. The key folder of
  // the data protection tests is held to a stricter one and refused at 0755.
  EXPECT_TRUE(ensure_private_folder(shared));
}

TEST(CreateNewPrivateFolder, OnlyANameThatDidNotStand) {
  const veltrane::test::ScratchFolder folder;
  const std::filesystem::path made = folder.path() / "run";
  ASSERT_TRUE(create_new_private_folder(made));
  struct stat info {};
  ASSERT_EQ(::lstat(made.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // A folder, a file or a dangling link of that name is never taken over.
  std::ofstream(folder.path() / "file") << "x";
  std::filesystem::create_symlink(folder.path() / "nowhere", folder.path() / "link");
  // The name run was made by this same function a moment ago, so an own, private and empty folder
  // is refused as well: success means that this call created it.
  for (const char* name : {"run", "file", "link"}) EXPECT_FALSE(create_new_private_folder(folder.path() / name)) << name;
  // Creating through the dangling link would have made its target appear.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "nowhere"));
  // Only the last level is created. A missing parent is a failure, unlike the base levels that
  // data_folder makes.
  EXPECT_FALSE(create_new_private_folder(folder.path() / "missing" / "run"));
}

}  // namespace
}  // namespace veltrane::platform
