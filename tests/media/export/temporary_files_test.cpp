#include "media/export/temporary_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/core/forked_child.h"
#include "tests/support/test_files.h"

namespace veltrane::media {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScratchFolder;

// The clock text of a sibling name between `head` and `tail`; empty when the
// name does not have that form or the text is not decimal digits.
std::string clock_text(const std::string& name, const std::string& head, const std::string& tail) {
  if (name.size() <= head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) return {};
  const std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  if (digits.front() == '0' || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return {};
  return digits;
}

TEST(TemporarySibling, NamesKeepTheStemTheLabelTheIndexAndTheExtension) {
  ScratchFolder dir;
  struct Case {
    const char* reference;
    const char* label;
    std::uint64_t index;
    const char* extension;
    const char* head;
    const char* tail;
  };
  const Case cases[] = {
      {"out", "joined", 0, "", "out.veltrane-", "-joined.mkv"},
      {"out.ts", "delivery", 0, ".ts", "out.veltrane-", "-delivery.ts"},
      {"archive.tar.mkv", "range", 1, "", "archive.tar.veltrane-", "-range-1.mkv"},
      {"Show.mkv", "range", 2, "", "Show.veltrane-", "-range-2.mkv"},
      {".mkv", "complete", 0, "", ".mkv.veltrane-", "-complete.mkv"},
      {"clip.mp4", "audio-profile", 2, ".mkv", "clip.veltrane-", "-audio-profile-2.mkv"},
      {"clip.mp4", "joined", 0, "", "clip.veltrane-", "-joined.mp4"},
  };
  const std::int64_t before = exporting::system_sibling_clock();
  for (const Case& c : cases) {
    const fs::path sibling = exporting::temporary_sibling(dir / c.reference, c.label, c.index, c.extension);
    SCOPED_TRACE(sibling.string());
    EXPECT_EQ(sibling.parent_path(), dir.path());
    const std::string clock = clock_text(sibling.filename().string(), c.head, c.tail);
    ASSERT_FALSE(clock.empty());
    EXPECT_GE(std::stoll(clock), before);
    // The name is reserved: an empty file stands there and is the writer's to open.
    EXPECT_TRUE(fs::is_regular_file(sibling));
    EXPECT_EQ(fs::file_size(sibling), 0u);
  }
}

TEST(TemporarySibling, NamesNeverRepeatInOneProcessOrBetweenTwo) {
  ScratchFolder dir;
  const fs::path reference = dir / "out.mkv";
  constexpr int per_process = 300;
  test::ForkedChild child([&] {
    for (int i = 0; i < per_process; ++i)
      if (exporting::temporary_sibling(reference, "range", 1).empty()) return 1;
    return 0;
  });
  std::set<fs::path> mine;
  for (int i = 0; i < per_process; ++i) mine.insert(exporting::temporary_sibling(reference, "range", 1));
  ASSERT_EQ(child.wait(), 0);
  EXPECT_EQ(mine.size(), static_cast<std::size_t>(per_process));
  EXPECT_FALSE(mine.contains(fs::path{}));
  // Every call of either process reserved a file of its own.
  EXPECT_EQ(dir.entries().size(), static_cast<std::size_t>(2 * per_process));
}

TEST(TemporarySibling, ANameThatExistsIsPassedOverAndSurvivesTheCleanUp) {
  ScratchFolder dir;
  const fs::path reference = dir / "out.mkv";
  // A clock far ahead of every value handed out so far, standing still.
  const std::int64_t fixed = exporting::system_sibling_clock() + 1'000'000'000'000;
  const auto name_at = [&](std::int64_t clock) {
    return dir / ("out.veltrane-" + std::to_string(clock) + "-joined.mkv");
  };
  const fs::path planted = name_at(fixed + 1);
  {
    exporting::CollectedTemporaries temporaries([&] { return fixed; });
    EXPECT_EQ(temporaries.reserve(reference, "joined"), name_at(fixed));
    test::write_file_bytes(planted, {'u', 's', 'e', 'r'});
    // The stalled clock still gives a new value, and the planted name is skipped.
    EXPECT_EQ(temporaries.reserve(reference, "joined"), name_at(fixed + 2));
    EXPECT_EQ(temporaries.paths(), (std::vector<fs::path>{name_at(fixed), name_at(fixed + 2)}));
    temporaries.remove_temporaries();
    EXPECT_TRUE(temporaries.paths().empty());
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{planted.filename().string()});
  EXPECT_EQ(read_file(planted), "user");
}

TEST(TemporarySibling, AFolderThatCannotHoldTheNameGivesNone) {
  ScratchFolder dir;
  exporting::CollectedTemporaries temporaries;
  EXPECT_TRUE(temporaries.reserve(dir / "missing" / "out.mkv", "range", 1).empty());
  EXPECT_TRUE(temporaries.paths().empty());
}

TEST(CollectedTemporaries, RemovesWhatIsLeftOnEveryExit) {
  ScratchFolder dir;
  const fs::path reference = dir / "out.mkv";
  {
    exporting::CollectedTemporaries temporaries;
    const fs::path range = temporaries.reserve(reference, "range", 1);
    const fs::path joined = temporaries.reserve(reference, "joined");
    test::write_file_bytes(range, {1, 2, 3});
    exporting::remove_file(joined);  // a step may remove its own sibling first
    temporaries.remove_temporaries();
    temporaries.remove_temporaries();  // a second run is harmless
    EXPECT_TRUE(dir.entries().empty());
  }
  // An exception between the steps: the list's owner unwinds and nothing stays.
  try {
    exporting::CollectedTemporaries temporaries;
    test::write_file_bytes(temporaries.reserve(reference, "range", 1), {1});
    temporaries.reserve(reference, "streams", 1);
    throw std::runtime_error("step failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(dir.entries().empty());
  // After a successful run the list is emptied and its files stay.
  fs::path kept;
  {
    exporting::CollectedTemporaries temporaries;
    kept = temporaries.reserve(reference, "delivery");
    temporaries.clear();
  }
  EXPECT_TRUE(fs::exists(kept));
}

// A writer that refuses an existing output gets the reserved name freed only
// while it is still the empty file reserved; someone else's file there is
// never removed, and a forgotten name is left to its new owner.
TEST(CollectedTemporaries, AReservationIsReleasedOnlyWhileItIsStillOurs) {
  ScratchFolder dir;
  const fs::path reference = dir / "out.mkv";
  exporting::CollectedTemporaries temporaries;
  const fs::path untouched = temporaries.reserve(reference, "complete");
  EXPECT_TRUE(temporaries.release_reservation(untouched));
  EXPECT_FALSE(fs::exists(untouched));

  const fs::path written = temporaries.reserve(reference, "complete", 1);
  test::write_file_bytes(written, {1});
  const fs::path replaced = temporaries.reserve(reference, "complete", 2);
  const fs::path other = dir / "other";
  test::write_file_bytes(other, {});
  fs::rename(other, replaced);
  EXPECT_FALSE(temporaries.release_reservation(written));
  EXPECT_FALSE(temporaries.release_reservation(replaced));
  EXPECT_FALSE(temporaries.release_reservation(dir / "never-listed"));
  EXPECT_TRUE(fs::exists(written));
  EXPECT_TRUE(fs::exists(replaced));

  temporaries.forget(replaced);
  temporaries.remove_temporaries();
  EXPECT_FALSE(fs::exists(written));
  EXPECT_TRUE(fs::exists(replaced));
}

// After a failed writer, a name whose release it asked for is left to
// whoever now holds it; a name it never released is still removed.
TEST(CollectedTemporaries, AFailedWriterForgetsOnlyTheNamesItReleased) {
  ScratchFolder dir;
  const fs::path reference = dir / "out.mkv";
  exporting::CollectedTemporaries temporaries;
  const fs::path released = temporaries.reserve(reference, "joined");
  const fs::path kept = temporaries.reserve(reference, "range", 1);
  EXPECT_TRUE(temporaries.release_for(released)());
  test::write_file_bytes(released, {'u', 's', 'e', 'r'});
  temporaries.forget_if_released(released);
  temporaries.forget_if_released(kept);
  temporaries.remove_temporaries();
  EXPECT_EQ(read_file(released), "user");
  EXPECT_FALSE(fs::exists(kept));
}

// Promotion of a staged file, with what must stand in the folder afterwards.
class Promotion : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder());
    staged_ = folder() / "out.veltrane-1-delivery.mkv";
    test::write_file_bytes(staged_, {'n', 'e', 'w'});
  }
  fs::path folder() const { return dir_ / "share"; }
  fs::path destination() const { return folder() / "out.mkv"; }
  ScratchFolder dir_;
  fs::path staged_;
};

TEST_F(Promotion, MovesTheStagedFileOntoAMissingOrExistingDestination) {
  ASSERT_TRUE(exporting::promote_validated_output(staged_, destination()));
  EXPECT_EQ(read_file(destination()), "new");
  const auto only_destination = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename().string());
    return names == std::vector<std::string>{"out.mkv"};
  };
  EXPECT_TRUE(only_destination());

  test::write_file_bytes(staged_, {'n', 'e', 'w', 'e', 'r'});
  ASSERT_TRUE(exporting::promote_validated_output(staged_, destination()));
  EXPECT_EQ(read_file(destination()), "newer");
  EXPECT_TRUE(only_destination()) << "no backup sibling is left behind";
}

TEST_F(Promotion, RefusesADestinationThatIsNotARegularFile) {
  const fs::path folder_destination = folder() / "folder.mkv";
  fs::create_directories(folder_destination / "inside");
  const fs::path fifo = folder() / "pipe.mkv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& destination : {folder_destination, fifo}) {
    SCOPED_TRACE(destination.string());
    EXPECT_FALSE(exporting::promote_validated_output(staged_, destination));
    EXPECT_EQ(read_file(staged_), "new");
  }
  EXPECT_TRUE(fs::is_directory(folder_destination / "inside"));
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(Promotion, AFolderThatRefusesTheMoveKeepsBothFiles) {
  test::write_file_bytes(destination(), {'o', 'l', 'd'});
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(folder(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  // The superuser writes into any folder: the move runs as an ordinary user then.
  test::ForkedChild child([&] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 3;
    if (::access(destination().c_str(), R_OK) != 0 || ::access(staged_.c_str(), R_OK) != 0) return 2;
    return exporting::promote_validated_output(staged_, destination()) ? 1 : 0;
  });
  const int result = child.wait();
  fs::permissions(folder(), fs::perms::owner_all);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(read_file(destination()), "old");
  EXPECT_EQ(read_file(staged_), "new");
}

}  // namespace
}  // namespace veltrane::media
