/*
 * Checks that protect_user_data and unprotect_user_data round-trip text through a key file on
 * disk, and that they refuse damaged blobs, blobs of another key and keys in an unfit state. The
 * key is found through LOCALAPPDATA, so a DataFolder must stand before the first call and stay
 * alive until the last. Protecting creates the key on first use, while unprotecting only reads it.
 * The tests therefore protect first and then change the blob, the active folder or the key's place
 * on disk.
 */
#include "platform/data_protection.h"
#include "tests/support/test_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

using namespace veltrane::platform;
namespace fs = std::filesystem;
using veltrane::test::read_file;
using veltrane::test::ScratchFolder;

namespace {

// Points the engine's data folder at a fresh folder for one test.
class DataFolder {
 public:
  DataFolder() { use(); }
  ~DataFolder() { ::unsetenv("LOCALAPPDATA"); }
  // The variable is one for the whole process, so the folder constructed or used last is the
  // active one. A test with two folders calls this to go back to the earlier one.
  void use() const { ::setenv("LOCALAPPDATA", scratch_.path().c_str(), 1); }
  fs::path keys() const { return scratch_.path() / "Veltranium" / "keys"; }
  fs::path key() const { return keys() / "user-data.key"; }
  const ScratchFolder& scratch() const { return scratch_; }

 private:
  ScratchFolder scratch_;
};

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

}  // namespace

TEST(DataProtection, FirstProtectMakesPrivateKeyAndBlobOpensOnlyWhole) {
  DataFolder data;
  // 64 bytes are more than the 40 that nonce and authenticator take, so this input is not too
  // short for a blob; there is just no key to open it with.
  EXPECT_FALSE(unprotect_user_data(std::string(64, 'x')).has_value());
  EXPECT_FALSE(fs::exists(data.keys())) << "an unprotect never makes a key";

  const auto blob = protect_user_data("record text");
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(blob->size(), 24u + 16u + 11u);  // nonce, authenticator, text
  EXPECT_EQ(unprotect_user_data(*blob), "record text");
  EXPECT_EQ(fs::file_size(data.key()), 32u);
  EXPECT_EQ(mode_of(data.key()), 0600u);
  EXPECT_EQ(mode_of(data.keys()), 0700u);
  EXPECT_EQ(data.scratch().path() / "Veltranium" / "keys", data.keys());
  EXPECT_EQ(std::distance(fs::directory_iterator(data.keys()), fs::directory_iterator()), 1) << "no sibling left";

  // A fresh nonce each time: the same text never gives the same blob.
  EXPECT_NE(protect_user_data("record text"), blob);

  // In the 51-byte blob, bytes 0 and 23 are the ends of the nonce, 30 lies in the authenticator
  // (24 to 39) and 50 is the last byte of text. One flipped bit in any part must fail the whole
  // blob.
  for (std::size_t at : {std::size_t{0}, std::size_t{23}, std::size_t{30}, blob->size() - 1}) {
    std::string damaged = *blob;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    EXPECT_FALSE(unprotect_user_data(damaged).has_value()) << "byte " << at;
  }
  // 39 bytes is one less than the smallest blob, 24 + 16 with no text.
  EXPECT_FALSE(unprotect_user_data(blob->substr(0, 39)).has_value());
  // Empty text is valid: the result holds an empty string, which differs from the nullopt of a
  // failure.
  EXPECT_EQ(unprotect_user_data(*protect_user_data("")), "");
}

TEST(DataProtection, BlobOfAnotherKeyFails) {
  DataFolder first;
  const auto blob = protect_user_data("mine");
  ASSERT_TRUE(blob.has_value());
  DataFolder second;
  // The second folder has no key yet, so this fails for want of one; after the next protect a key
  // exists and the failure comes from the mismatch.
  EXPECT_FALSE(unprotect_user_data(*blob).has_value());
  ASSERT_TRUE(protect_user_data("theirs").has_value());
  EXPECT_FALSE(unprotect_user_data(*blob).has_value());
  first.use();
  EXPECT_EQ(unprotect_user_data(*blob), "mine");
}

TEST(DataProtection, UnusableKeyIsRefusedAndNeverReplaced) {
  struct Case {
    const char* name;
    std::function<void(const DataFolder&)> spoil;
  };
  // Each case spoils one property of a key that worked a moment before. The link cases keep the
  // valid 32 bytes reachable through the old path, so only the link itself can be the reason for
  // refusal; 31 bytes is one short.
  const Case cases[] = {
      {"key readable by others", [](const DataFolder& d) { fs::permissions(d.key(), fs::perms(0644)); }},
      {"key folder open to others", [](const DataFolder& d) { fs::permissions(d.keys(), fs::perms(0755)); }},
      {"key too short", [](const DataFolder& d) { fs::resize_file(d.key(), 31); }},
      {"key a link",
       [](const DataFolder& d) {
         fs::rename(d.key(), d.keys() / "elsewhere");
         fs::create_symlink(d.keys() / "elsewhere", d.key());
       }},
      {"key folder a link",
       [](const DataFolder& d) {
         fs::rename(d.keys(), d.scratch().path() / "other-keys");
         fs::create_directory_symlink(d.scratch().path() / "other-keys", d.keys());
       }},
      {"key a folder",
       [](const DataFolder& d) {
         fs::remove(d.key());
         fs::create_directory(d.key());
       }},
  };
  for (const auto& c : cases) {
    DataFolder data;
    const auto blob = protect_user_data("text");
    ASSERT_TRUE(blob.has_value()) << c.name;
    c.spoil(data);
    // is_regular_file follows links, so the linked keys are compared by content too. Only the
    // folder case has nothing to compare.
    const std::string before = fs::is_regular_file(data.key()) ? read_file(data.key()) : "";
    EXPECT_FALSE(unprotect_user_data(*blob).has_value()) << c.name;
    EXPECT_FALSE(protect_user_data("text").has_value()) << c.name;
    if (fs::is_regular_file(data.key())) {
      EXPECT_EQ(read_file(data.key()), before) << c.name;
    }
  }
}
