/*
 * Checks how paths are classified and compared: by their text alone for Windows share names, and
 * with the help of the file system for local files. The same-file checks lean towards yes, so
 * names that differ only in letter case count as one file even where the file system could hold
 * two. Tests that need real files build them in a ScratchFolder, and one of them also moves the
 * working folder of the process.
 */
#include "core/paths.h"

#include "tests/support/test_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

using namespace veltrane::core;
namespace fs = std::filesystem;

namespace {

using veltrane::test::ScratchFolder;

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

}  // namespace

TEST(Paths, UncTextRule) {
  // Two leading separators of either kind are enough. The rule looks at nothing else, so even
  // \\?\D:\x, which names a drive, counts.
  EXPECT_TRUE(is_windows_unc_path("\\\\"));
  EXPECT_TRUE(is_windows_unc_path("\\/x"));
  EXPECT_TRUE(is_windows_unc_path("\\\\?\\D:\\x"));
  EXPECT_TRUE(is_windows_unc_path("//server/share"));
  EXPECT_FALSE(is_windows_unc_path("\\x"));
  EXPECT_FALSE(is_windows_unc_path("D:\\x"));
  EXPECT_FALSE(is_windows_unc_path(""));
  EXPECT_FALSE(is_windows_unc_path("/tmp/a"));
}

TEST(Paths, NetworkDestinationByTextAndVolume) {
  EXPECT_TRUE(is_network_destination("//server/share/a.mkv"));
  EXPECT_TRUE(is_network_destination("\\\\?\\UNC\\server\\share\\a.mkv"));
  EXPECT_TRUE(is_network_destination("\\\\a"));
  ScratchFolder dir;
  // out.mkv is never created, so the answer must not depend on the destination existing.
  EXPECT_FALSE(is_network_destination(dir.path() / "out.mkv"));
  EXPECT_FALSE(is_network_destination("relative-out.mkv"));
}

TEST(Paths, NormalizesShareNamesWithoutTouchingTheServer) {
  // The ".." is resolved in the text alone, and both leading slashes survive; collapsing them
  // would turn the share into a local path.
  EXPECT_EQ(normalized_file_path("\\\\server\\share\\a\\..\\b.mkv").string(), "//server/share/b.mkv");
  EXPECT_EQ(normalized_file_path("//server/share/a/../b.mkv").string(), "//server/share/b.mkv");
}

TEST(Paths, NormalizesLocalPathsWithMissingTail) {
  ScratchFolder dir;
  // The scratch folder may itself lie behind a symbolic link, so the expected path starts from its
  // canonical form. Neither "sub" nor "missing" exists.
  const auto expected = fs::canonical(dir.path()) / "missing" / "x.mkv";
  EXPECT_EQ(normalized_file_path(dir.path() / "sub" / ".." / "missing" / "x.mkv"), expected);
}

TEST(Paths, RegularFileAndSameFile) {
  ScratchFolder dir;
  const auto file = dir.path() / "clip.mkv";
  touch(file);
  EXPECT_TRUE(is_regular_file_path(file));
  EXPECT_FALSE(is_regular_file_path(dir.path()));
  EXPECT_FALSE(is_regular_file_path(dir.path() / "missing"));
  const auto fifo = dir.path() / "pipe.mkv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(is_regular_file_path(fifo));  // reading it would block
  // A device that never reaches its end: reading it as a file would not finish.
  EXPECT_FALSE(is_regular_file_path("/dev/zero"));

  EXPECT_TRUE(same_file_path(file, dir.path() / "CLIP.MKV"));  // letter case only: refused as the same
  EXPECT_TRUE(same_file_path(file, dir.path() / "." / "clip.mkv"));
  const auto link = dir.path() / "hard-link.mkv";
  // Two unrelated names for one file, which a comparison of names cannot detect.
  fs::create_hard_link(file, link);
  EXPECT_TRUE(same_file_path(file, link));
  // Asked before and after other.mkv exists, since a missing file has no identity to compare.
  EXPECT_FALSE(same_file_path(file, dir.path() / "other.mkv"));
  touch(dir.path() / "other.mkv");
  EXPECT_FALSE(same_file_path(file, dir.path() / "other.mkv"));
}

// Names relative to the working folder: a bare name in another letter case has
// no existing leading component, yet it names the file all the same.
TEST(Paths, RelativeSpellingsOfOneFile) {
  ScratchFolder dir;
  fs::create_directories(dir.path() / "dir");
  fs::create_directories(dir.path() / "other");
  touch(dir.path() / "dir" / "src.mkv");
  fs::create_hard_link(dir.path() / "dir" / "src.mkv", dir.path() / "dir" / "hard.mkv");
  fs::create_symlink("src.mkv", dir.path() / "dir" / "link.mkv");
  // The working folder belongs to the whole process and must be put back before the scratch folder
  // goes. Only EXPECT checks stand in between, because a failing ASSERT would return early and
  // skip that.
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path() / "dir");
  const fs::path source = "src.mkv";
  for (const fs::path& output : {fs::path("src.mkv"), fs::path("./src.mkv"), fs::path("../dir/src.mkv"),
                                 fs::path("SRC.MKV"), fs::path("missing/../SRC.MKV"), fs::path("../DIR/Src.mkv"),
                                 fs::path("hard.mkv"), fs::path("link.mkv"), dir.path() / "dir" / "src.mkv"}) {
    EXPECT_TRUE(same_file_path(source, output)) << output;
    // The source is second in the list, so a check of the first input alone would not pass.
    EXPECT_TRUE(output_names_an_input(output, {"other.mkv", source})) << output;
  }
  // Normalizing keeps the letter case as written; ignoring case is left to the comparison.
  EXPECT_EQ(normalized_file_path("SRC.MKV"), fs::canonical(dir.path() / "dir") / "SRC.MKV");
  EXPECT_FALSE(same_file_path(source, "src.mkv.part"));
  EXPECT_FALSE(output_names_an_input("other.mkv", {source}));
  EXPECT_FALSE(output_names_an_input("src.mkv", {}));
  fs::current_path(previous);
}

TEST(Paths, CommandLineIncludesProgramName) {
  const Utf8CommandLine line = windows_utf8_argv();
  ASSERT_FALSE(line.arguments.empty());
  ASSERT_EQ(line.argv.size(), line.arguments.size());
  // The argv entries point into the strings of arguments, so they hold only as long as those
  // strings stay alive and unchanged.
  EXPECT_EQ(line.argv[0], line.arguments[0].data());
}
