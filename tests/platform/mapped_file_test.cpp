/*
 * Checks that mapping a file gives back exactly its bytes, that an empty file still opens but with
 * an empty view, and that a pipe, a folder, a missing path and a device are refused.
 */
#include "platform/mapped_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/test_files.h"

using veltrane::platform::MappedFile;
using veltrane::test::ScratchFolder;

TEST(MappedFile, HoldsTheFileBytes) {
  ScratchFolder dir;
  std::string bytes(70000, '\0');
  // The pattern repeats every 251 bytes, which does not divide a page: byte 4096 is 221 while byte
  // 0 is 0, so a shifted or repeated page would show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  const auto file = MappedFile::open(dir.write("stream.hevc", bytes));
  ASSERT_TRUE(file.has_value());
  const auto view = file->bytes();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.data()), view.size()), bytes);
}

TEST(MappedFile, EmptyFileIsAnEmptySpan) {
  ScratchFolder dir;
  const auto file = MappedFile::open(dir.write("empty.hevc", ""));
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->bytes().empty());
}

TEST(MappedFile, RefusesWhatIsNotARegularFile) {
  ScratchFolder dir;
  const auto fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO without writer must be refused at once, not block.
  EXPECT_FALSE(MappedFile::open(fifo).has_value());
  EXPECT_FALSE(MappedFile::open(dir.path()).has_value());
  EXPECT_FALSE(MappedFile::open(dir / "missing.hevc").has_value());
  // A device opens and reads without error, so the refusal has to come from its type.
  EXPECT_FALSE(MappedFile::open("/dev/zero").has_value());
}
