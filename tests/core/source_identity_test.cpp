/*
 * Pins down what SourceIdentity::from_file reports for a file: length, time, path, two 64-bit
 * block hashes and a uuid derived from them. The fixture tests write files into a scratch folder,
 * read them through from_file and compare the identities with each other or with values worked out
 * here. A name with two leading slashes takes the share branch, which treats path and time
 * differently from the local one. uuid_of recomputes the uuid independently, so a change that
 * would no longer match stored uuids fails here.
 */
#include "core/source_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using veltrane::core::SourceIdentity;
using veltrane::test::read_file;
using veltrane::test::ScratchFolder;

namespace {

class SourceIdentityTest : public ::testing::Test {
 protected:
  // A file of `size` bytes whose content depends on the offset, so blocks differ.
  fs::path make_file(const std::string& name, std::size_t size) {
    std::string bytes(size, '\0');
    // `i * 131` alone repeats every 256 bytes; adding `i / 251` breaks that: offset 0 gives 0,
    // offset 256 gives 1.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return write_file(name, bytes);
  }

  fs::path write_file(const std::string& name, const std::string& bytes) { return scratch_.write(name, bytes); }

  // Must stay declared before `folder_`, whose initialiser calls scratch_.path(): members are
  // initialised in declaration order, so swapping the two would use an unconstructed object.
  const ScratchFolder scratch_;
  const fs::path folder_ = scratch_.path();
};

// Also true for empty text, so callers check the length separately.
bool is_lower_hex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

void expect_well_formed(const SourceIdentity& identity) {
  EXPECT_EQ(identity.first_block_hash.size(), 16u);
  EXPECT_EQ(identity.last_block_hash.size(), 16u);
  EXPECT_TRUE(is_lower_hex(identity.first_block_hash));
  EXPECT_TRUE(is_lower_hex(identity.last_block_hash));
  // Fatal, unlike the checks above, because substr(7) throws on text shorter than 7 characters.
  // The 23 are the 7 of "source-" plus 16 hex digits.
  ASSERT_EQ(identity.source_uuid.size(), 23u);
  EXPECT_EQ(identity.source_uuid.substr(0, 7), "source-");
  EXPECT_TRUE(is_lower_hex(identity.source_uuid.substr(7)));
}

TEST_F(SourceIdentityTest, RefusesWhatIsNotARegularFile) {
  const fs::path fifo = folder_ / "pipe";
  // Nothing opens the pipe for writing, so a from_file that opened it for reading in blocking mode
  // before checking its type would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The words callers match, then the name and why.
  const struct {
    fs::path path;
    const char* cause;
  } cases[] = {{folder_, " is a folder, not a file"},
               {folder_ / "missing.mkv", " does not exist"},
               {fifo, " is not a regular file"},
               {"//no-such-server/share/clip.mkv", " does not open"}};
  for (const auto& c : cases) {
    try {
      SourceIdentity::from_file(c.path);
      ADD_FAILURE() << "no error for " << c.path;
    } catch (const std::runtime_error& error) {
      // The whole text is compared because std::filesystem's own errors derive from runtime_error
      // too and would also land in this handler.
      EXPECT_EQ(error.what(), "source is not a regular file: " + c.path.string() + c.cause);
    }
  }
}

TEST_F(SourceIdentityTest, EmptyFileHasEqualBlockHashes) {
  const SourceIdentity identity = SourceIdentity::from_file(write_file("empty.bin", ""));
  expect_well_formed(identity);
  EXPECT_EQ(identity.byte_length, 0u);
  EXPECT_EQ(identity.first_block_hash, identity.last_block_hash);
  // The equality above would also hold for a hash that ignores its input; this rules that out.
  EXPECT_NE(identity.first_block_hash, SourceIdentity::from_file(write_file("one.bin", "x")).first_block_hash);
}

// At 65537 bytes the two blocks overlap in all but one byte each: the first covers offsets 0 to
// 65535, the last 1 to 65536. `head` and `tail` hold exactly those ranges as files of their own,
// so their hashes serve as the expected values.
TEST_F(SourceIdentityTest, BlocksAreTheFirstAndLast65536Bytes) {
  const fs::path longer = make_file("65537.bin", 65537);
  const std::string bytes = read_file(longer);
  const SourceIdentity whole = SourceIdentity::from_file(longer);
  const SourceIdentity head = SourceIdentity::from_file(write_file("head.bin", bytes.substr(0, 65536)));
  const SourceIdentity tail = SourceIdentity::from_file(write_file("tail.bin", bytes.substr(1)));
  // Shorter than one block, so both hashes cover the same 1000 bytes.
  const SourceIdentity small = SourceIdentity::from_file(write_file("small.bin", bytes.substr(5, 1000)));

  expect_well_formed(whole);
  EXPECT_EQ(whole.byte_length, 65537u);
  EXPECT_EQ(head.first_block_hash, head.last_block_hash);  // exactly one block: both are the whole file
  EXPECT_EQ(small.first_block_hash, small.last_block_hash);
  EXPECT_EQ(whole.first_block_hash, head.first_block_hash);
  EXPECT_EQ(whole.last_block_hash, tail.first_block_hash);  // the last block starts at offset 1
  EXPECT_NE(whole.first_block_hash, whole.last_block_hash);
}

TEST_F(SourceIdentityTest, UuidFollowsSizeTimeBlocksAndPathOnly) {
  const std::size_t size = 300000;
  const fs::path path = make_file("clip.mkv", size);
  const std::string original = read_file(path);
  const auto time = fs::last_write_time(path);
  const SourceIdentity before = SourceIdentity::from_file(path);
  EXPECT_EQ(before.byte_length, size);
  // The file clock's epoch is implementation-defined, so its count means nothing against 1970
  // until to_sys converts it.
  const auto since_1970 = std::chrono::file_clock::to_sys(time).time_since_epoch();
  EXPECT_EQ(before.modification_time, std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count());
  EXPECT_EQ(before.canonical_path, fs::canonical(path).string());

  // XOR with a non-zero constant always changes the byte, while the length stays and the time is
  // put back, so content is the only difference.
  auto flip_byte = [&](std::size_t offset) {
    std::string changed = original;
    changed[offset] = static_cast<char>(changed[offset] ^ 0x5A);
    write_file("clip.mkv", changed);
    fs::last_write_time(path, time);
  };
  struct Case {
    const char* change;
    std::function<fs::path()> apply;
    bool uuid_changes;
  };
  // With 300000 bytes the blocks cover offsets 0 to 65535 and 234464 to 299999. Offset 150000 lies
  // in neither, so that edit must leave the uuid alone; offsets 100 and 299900 each fall inside
  // one.
  const Case cases[] = {
      {"byte between the blocks", [&] { flip_byte(size / 2); return path; }, false},
      {"byte in the first block", [&] { flip_byte(100); return path; }, true},
      {"byte in the last block", [&] { flip_byte(size - 100); return path; }, true},
      {"size", [&] { write_file("clip.mkv", original + "x"); fs::last_write_time(path, time); return path; }, true},
      {"modification time", [&] { fs::last_write_time(path, time + std::chrono::seconds(2)); return path; }, true},
      {"path", [&] {
         const fs::path other = write_file("copy.mkv", original);
         fs::last_write_time(other, time);
         return other;
       }, true},
  };
  for (const Case& c : cases) {
    // Undoes the previous case first, so changes do not pile up from one case to the next.
    write_file("clip.mkv", original);
    fs::last_write_time(path, time);
    const SourceIdentity after = SourceIdentity::from_file(c.apply());
    EXPECT_EQ(after.source_uuid != before.source_uuid, c.uuid_changes) << c.change;
  }
}

TEST_F(SourceIdentityTest, CanonicalPathIsTheNormalisedName) {
  const fs::path path = make_file("clip.mkv", 10);
  // The detour passes through `sub`, which must exist for `sub/..` to resolve on disk.
  fs::create_directory(folder_ / "sub");
  const SourceIdentity direct = SourceIdentity::from_file(path);
  const SourceIdentity detour = SourceIdentity::from_file(folder_ / "sub" / ".." / "." / "clip.mkv");
  EXPECT_EQ(detour.canonical_path, fs::canonical(path).string());
  EXPECT_EQ(detour.source_uuid, direct.source_uuid);
}

TEST_F(SourceIdentityTest, ShareNameIsReadThroughOneDescriptor) {
  // On this system a name with two leading slashes reaches the same local file, so
  // the share branch can be exercised on a real file.
  const fs::path local = make_file("clip.mkv", 70000);
  const fs::path share = "/" + local.string();
  const SourceIdentity by_share = SourceIdentity::from_file(share);
  const SourceIdentity by_local = SourceIdentity::from_file(local);
  expect_well_formed(by_share);
  // The share name is kept as given, both slashes included, and enters the uuid text in that form.
  EXPECT_EQ(by_share.canonical_path, share.string());
  EXPECT_EQ(by_share.byte_length, 70000u);
  EXPECT_EQ(by_share.first_block_hash, by_local.first_block_hash);
  EXPECT_EQ(by_share.last_block_hash, by_local.last_block_hash);
  // The share's time has 100-nanosecond steps.
  EXPECT_EQ(by_share.modification_time, by_local.modification_time / 100 * 100);
}

TEST_F(SourceIdentityTest, TimeIsNanosecondsSince1970) {
  const fs::path path = make_file("now.mkv", 10);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  for (const fs::path& name : {path, fs::path("/" + path.string())}) {
    const std::int64_t written = SourceIdentity::from_file(name).modification_time;
    // A minute of slack absorbs a slow run, yet a wrong epoch misses by far more: counting from
    // 1601 would be off by 11644473600 seconds.
    EXPECT_LT(std::abs(written - now), std::int64_t{60} * 1000000000) << name;
  }
}

// The uuid's text as stored uuids were made: the time as the file clock's tick
// count for local names and as 100-nanosecond intervals since 1601 for share
// names, hashed by FNV-1a 64 from the engine's own basis.
std::string uuid_of(const SourceIdentity& identity, std::int64_t uuid_time) {
  // The separators keep neighbouring numbers apart: length 1 with time 23 must not read like
  // length 12 with time 3.
  const std::string text = identity.canonical_path + '|' + std::to_string(identity.byte_length) + '|' +
                           std::to_string(uuid_time) + '|' + identity.first_block_hash + '|' +
                           identity.last_block_hash;
  std::uint64_t state = 0x56454c5452414e45ull;
  for (const char byte : text) {
    // Where char is signed, a byte from 0x80 up would sign-extend and flip the upper 56 bits too;
    // the cast prevents that.
    state ^= static_cast<unsigned char>(byte);
    state *= 0x100000001b3ull;
  }
  // Sixteen digits and the terminating NUL. Zero padding keeps the length fixed for small hashes.
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(state));
  return std::string("source-") + digits;
}

TEST_F(SourceIdentityTest, UuidKeepsItsTimeUnit) {
  const fs::path local = make_file("kept.mkv", 70000);
  struct stat info {};
  ASSERT_EQ(::stat(local.c_str(), &info), 0);
  const SourceIdentity by_local = SourceIdentity::from_file(local);
  // The local uuid takes the raw tick count, not modification_time, so replacing one by the other
  // would change uuids wherever the two differ.
  EXPECT_EQ(by_local.source_uuid,
            uuid_of(by_local, static_cast<std::int64_t>(fs::last_write_time(local).time_since_epoch().count())));
  const SourceIdentity by_share = SourceIdentity::from_file("/" + local.string());
  // The seconds between 1601 and 1970 are added before scaling: a time of 0 s and 250 ns gives
  // 116444736000000002.
  EXPECT_EQ(by_share.source_uuid, uuid_of(by_share, (static_cast<std::int64_t>(info.st_mtim.tv_sec) + 11644473600) *
                                                            10000000 +
                                                        info.st_mtim.tv_nsec / 100));
}

TEST(SourceIdentityJson, WritesMembersInOrderWithPathEscaped) {
  SourceIdentity identity;
  identity.canonical_path = "C:\\media\\\"cut\".mkv";
  // The largest 64-bit value: printed through a signed type it would become -1, and through a
  // double it would lose digits.
  identity.byte_length = 18446744073709551615ull;
  identity.modification_time = -1234567890123;
  identity.first_block_hash = "0123456789abcdef";
  identity.last_block_hash = "fedcba9876543210";
  identity.source_uuid = "source-00112233aabbccdd";
  EXPECT_EQ(identity.to_json(),
            "{\"schema\":\"source-identity-v1\",\"canonical_path\":\"C:\\\\media\\\\\\\"cut\\\".mkv\","
            "\"byte_length\":18446744073709551615,\"modification_time\":-1234567890123,"
            "\"first_block_hash\":\"0123456789abcdef\",\"last_block_hash\":\"fedcba9876543210\","
            "\"source_uuid\":\"source-00112233aabbccdd\"}");
}

}  // namespace
