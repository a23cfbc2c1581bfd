/*
 * Checks how a workspace record becomes text, how that text is read back, and how it is kept
 * encrypted in a file. Most tests start from sample_record, encode it, and spoil one detail with
 * replaced, so that a refusal can be traced to that detail. The text tests work on invented paths
 * below "/w" and need no such folder. The file tests need a DataFolder first, because the key that
 * protects a record depends on LOCALAPPDATA. Saving and loading then go through open handles, and
 * a loaded file has to pass both decryption and the same checks as plain text.
 */
#include "media/workspace/workspace_record.h"
#include "platform/data_protection.h"
#include "tests/support/test_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

using namespace veltrane;
using namespace veltrane::media::workspace;
namespace fs = std::filesystem;
using veltrane::test::ScratchFolder;

namespace {

// Holds the same 16 digits twice, letters included. The cases that change the token's length or
// letter case depend on this pattern.
constexpr const char* token = "0123456789abcdef0123456789abcdef";

// Gives a record that decode accepts: absolute paths, the token in both node names, and the
// staging file beside the destination with the same extension. A change here must keep these
// relations, or the tests fail for the wrong reason.
media::workspace::Record sample_record(const fs::path& root) {
  media::workspace::Record record;
  record.token = token;
  record.owner_process_id = 4242;
  record.owner_creation_time = 123456789;
  // A space, quotes and a backslash in one name, to exercise the quoting.
  record.source = root / "in put" / "say \"hi\" \\ there.ts";
  record.destination = root / "share" / "out.mkv";
  record.local_directory = root / "tmp" / (std::string("veltrane-export-") + token);
  record.staging_file = root / "share" / (std::string(".veltrane-delivery-") + token + ".mkv");
  record.local_directory_identity = {2049, 77, 133000000000000000ull};
  // All zeros is a permitted value here: a record can be written and read while the staging file
  // has no recorded identity.
  record.staging_file_identity = {0, 0, 0};
  return record;
}

// Changes the first match alone. A pattern that is not found fails the test, since the unchanged
// text would otherwise be tested as if it had the flaw.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// LOCALAPPDATA points at a fresh folder while the object lives.
class DataFolder {
 public:
  // The member is built before this body runs, so the folder's path is ready when the variable is
  // set.
  DataFolder() { ::setenv("LOCALAPPDATA", scratch_.path().c_str(), 1); }
  // Removes the variable and does not put an earlier value back. After an inner DataFolder has
  // ended, the outer one is no longer in effect, so nothing that needs it may follow.
  ~DataFolder() { ::unsetenv("LOCALAPPDATA"); }

 private:
  ScratchFolder scratch_;
};

// Without O_EXCL or O_TRUNC this serves both for new files and for existing ones, whose content
// stays as it is.
media::workspace::Handle open_record_file(const fs::path& path) {
  return media::workspace::Handle(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
}

}  // namespace

TEST(WorkspaceRecord, TextFormQuotesPathsAndComesBackWhole) {
  const media::workspace::Record record = sample_record("/w");
  const std::string text = media::workspace::encode(record);
  // The whole text is fixed here because files written earlier must stay readable: header, token,
  // owner id and start, four quoted paths, then the two identities. Inside the quotes, a quote and
  // a backslash each get a backslash in front.
  EXPECT_EQ(text,
            "Veltranium-export-workspace-v1\n"
            "0123456789abcdef0123456789abcdef\n"
            "4242 123456789\n"
            "\"/w/in put/say \\\"hi\\\" \\\\ there.ts\"\n"
            "\"/w/share/out.mkv\"\n"
            "\"/w/tmp/veltrane-export-0123456789abcdef0123456789abcdef\"\n"
            "\"/w/share/.veltrane-delivery-0123456789abcdef0123456789abcdef.mkv\"\n"
            "2049 77 133000000000000000\n"
            "0 0 0\n");
  media::workspace::Record decoded;
  ASSERT_TRUE(media::workspace::decode(text, decoded));
  EXPECT_EQ(decoded, record);
  for (const char* tail : {"\n", " ", "\n\n \t"}) {
    media::workspace::Record again;
    EXPECT_TRUE(media::workspace::decode(text + tail, again)) << "trailing white space is accepted";
    // Does not depend on the tail, and cuts just the final line end.
    EXPECT_TRUE(media::workspace::decode(text.substr(0, text.size() - 1), again)) << "the last line end may be missing";
  }

  media::workspace::Record plain = record;
  plain.destination = "/w/share/out";
  // Follows the destination: "out" has no extension, so the staging name ends with the token.
  plain.staging_file = std::string("/w/share/.veltrane-delivery-") + token;
  ASSERT_TRUE(media::workspace::decode(media::workspace::encode(plain), decoded))
      << "a destination without extension stages without a dot";
  EXPECT_EQ(decoded, plain);

  // The folder devices, kept since the records above were written, as a tenth line.
  media::workspace::Record with_devices = record;
  with_devices.folder_devices = media::workspace::FolderDevices{2049, 64768};
  const std::string longer = media::workspace::encode(with_devices);
  // The devices are appended and the nine lines before them stay the same, so text without them
  // remains valid.
  EXPECT_EQ(longer, text + "2049 64768\n");
  ASSERT_TRUE(media::workspace::decode(longer, decoded));
  EXPECT_EQ(decoded, with_devices);
  // The same object still holds devices from the decode before. They must be cleared, or they
  // would leak into a record that has none.
  ASSERT_TRUE(media::workspace::decode(text, decoded)) << "a record without devices after one with them";
  EXPECT_EQ(decoded, record);

  media::workspace::Record invalid = record;
  // The byte 0xff can't occur in UTF-8, so the path has no text form and encode throws instead of
  // writing a damaged one.
  invalid.source = "/w/\xff.ts";
  EXPECT_THROW(media::workspace::encode(invalid), std::range_error);
}

TEST(WorkspaceRecord, DecodeRefusesEveryFlaw) {
  const std::string good = media::workspace::encode(sample_record("/w"));
  const std::string local = std::string("/w/tmp/veltrane-export-") + token;
  // Has to match what sample_record builds for "/w", as it is searched for in the text. A later
  // case writes this path as the source in other letter case and expects a refusal, so that
  // comparison ignores case.
  const std::string staging = std::string("/w/share/.veltrane-delivery-") + token + ".mkv";
  struct Case {
    const char* flaw;
    std::string text;
  };
  // Each text has one flaw. The token pattern with a line end matches the second half of the
  // token, so dropping its 0 leaves 31 digits and doubling it gives 33. The number cases go one
  // past the limit: 4294967296 is 2 to the power of 32, and 18446744073709551616 is 2 to the power
  // of 64.
  const Case cases[] = {
      {"empty", ""},
      {"wrong header", replaced(good, "workspace-v1", "workspace-v2")},
      {"white space before the header", " " + good},
      {"upper-case token digit", replaced(good, "abcdef\n", "abcdeF\n")},
      {"token of 31 digits", replaced(good, "0123456789abcdef\n", "123456789abcdef\n")},
      {"token of 33 digits", replaced(good, "0123456789abcdef\n", "00123456789abcdef\n")},
      {"owner id 0", replaced(good, "4242 ", "0 ")},
      {"creation time 0", replaced(good, " 123456789\n", " 0\n")},
      {"owner id beyond 32 bits", replaced(good, "4242 ", "4294967296 ")},
      {"number with leading zero", replaced(good, "4242 ", "04242 ")},
      {"number with sign", replaced(good, "4242 ", "+4242 ")},
      {"identity beyond 64 bits", replaced(good, "2049 ", "18446744073709551616 ")},
      {"two spaces", replaced(good, "4242 ", "4242  ")},
      {"carriage return", replaced(good, "4242 123456789\n", "4242 123456789\r\n")},
      {"line missing", replaced(good, "0 0 0\n", "")},
      {"text after the last number", good + "x"},
      {"text after trailing space", good + " \n7"},
      {"unquoted path", replaced(good, "\"/w/share/out.mkv\"", "/w/share/out.mkv")},
      {"unclosed quote", replaced(good, "out.mkv\"\n", "out.mkv\n")},
      {"backslash before a plain character", replaced(good, "/w/share/out.mkv", "/w/share/o\\ut.mkv")},
      {"relative source", replaced(good, "\"/w/in put", "\"w/in put")},
      {"dot component", replaced(good, "/w/share/out.mkv", "/w/./share/out.mkv")},
      {"dot-dot component", replaced(good, "\"/w/in put", "\"/w/../in put")},
      {"bare root", replaced(good, "\"/w/in put/say \\\"hi\\\" \\\\ there.ts\"", "\"/\"")},
      {"NUL in a path", replaced(good, "in put", std::string("in\0put", 6))},
      {"invalid UTF-8 in a path", replaced(good, "in put", "in\xc3put")},
      {"work directory of another token",
       replaced(good, "veltrane-export-0123456789abcdef0123456789abcdef",
                "veltrane-export-fedcba9876543210fedcba9876543210")},
      {"staging file in another folder", replaced(good, staging, "/w/tmp/" + fs::path(staging).filename().string())},
      {"staging file of another extension", replaced(good, token + std::string(".mkv\""), token + std::string(".mp4\""))},
      {"staging file of another token", replaced(good, "delivery-0123", "delivery-1123")},
      {"source is the work directory", replaced(good, "/w/in put/say \\\"hi\\\" \\\\ there.ts", local)},
      {"source is the staging file in other letters",
       replaced(good, "/w/in put/say \\\"hi\\\" \\\\ there.ts", "/w/SHARE/.Veltrane-delivery-" + std::string(token) + ".MKV")},
      {"destination is the work directory", replaced(good, "\"/w/share/out.mkv\"", "\"" + local + "\"")},
      {"one folder device", good + "2049\n"},
      {"three folder devices", good + "2049 2049 2049\n"},
      {"folder devices after a blank line", good + "\n2049 2049\n"},
  };
  // The last cases concern the optional tenth line: it holds exactly two numbers and follows the
  // ninth line directly. A blank line may end the text but not stand before the devices.
  for (const auto& c : cases) {
    media::workspace::Record record;
    EXPECT_FALSE(media::workspace::decode(c.text, record)) << c.flaw;
  }
}

TEST(WorkspaceRecord, TokensAndPathsAreCheckedByShape) {
  EXPECT_TRUE(media::workspace::token_safe(token));
  // In order: empty, a letter past f, upper-case digits, 31 digits and 33 digits.
  for (const char* bad : {"", "0123456789abcdef0123456789abcdeg", "0123456789ABCDEF0123456789abcdef",
                          "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0"}) {
    EXPECT_FALSE(media::workspace::token_safe(bad)) << bad;
  }

  struct Case {
    fs::path path;
    bool safe;
  };
  // A path passes when it is absolute, names something below the root and has no dot components.
  // The NUL sample gives its length of 4 explicitly, because a plain literal would end at the NUL
  // and be just "/a".
  const Case shapes[] = {{"/a", true},     {"/a/b c/d.mkv", true}, {"/", false},      {"", false},
                         {"a/b", false},   {"/a/./b", false},      {"/a/..", false},  {"/..", false},
                         {fs::path(std::string("/a\0b", 4)), false}};
  for (const auto& c : shapes) EXPECT_EQ(media::workspace::lexical_safe(c.path), c.safe) << c.path;

  // Relative input is resolved against the current folder, so the expected result has to be built
  // at run time.
  const auto here = fs::current_path();
  struct Absolute {
    fs::path in;
    fs::path out;
  };
  // The root itself becomes an empty path, and repeated leading slashes shrink to one. Dots are
  // resolved: in "/a/./b/../c" the b is cancelled, which leaves "/a/c".
  const Absolute forms[] = {{"", ""},          {"/", ""},           {"//", ""},          {"//a/b", "/a/b"},
                            {"/a/./b/../c", "/a/c"}, {"x/../y", here / "y"}, {"///a", "/a"}};
  for (const auto& c : forms) EXPECT_EQ(media::workspace::absolute_path(c.in), c.out) << c.in;

  EXPECT_EQ(media::workspace::path_from_utf8("/d/\xc3\xa9t\xc3\xa9"), fs::path("/d/\xc3\xa9t\xc3\xa9"));
  // The byte 0xc3 opens a sequence of two bytes, and the second is missing.
  EXPECT_THROW(media::workspace::path_from_utf8("/d/\xc3"), std::range_error);
  EXPECT_THROW(media::workspace::utf8(fs::path("/d/\xed\xa0\x80")), std::range_error);  // an encoded surrogate
}

TEST(WorkspaceRecord, SavedFileHoldsOnlyTheProtectedRecord) {
  DataFolder data;
  ScratchFolder dir;
  const fs::path path = dir.path() / (std::string(token) + ".job");
  const media::workspace::Handle file = open_record_file(path);
  ASSERT_TRUE(file.valid());

  media::workspace::Record longer = sample_record(dir.path());
  // A name of 300 characters makes the first save clearly longer than the second.
  longer.source = dir.path() / std::string(300, 's');
  ASSERT_TRUE(media::workspace::save_record(file, longer));
  const media::workspace::Record shorter = sample_record(dir.path());
  // Writes through the same handle over the longer content, so the save has to start at the
  // beginning and cut off the rest.
  ASSERT_TRUE(media::workspace::save_record(file, shorter));
  // Nonce and authenticator add 40 bytes, and the encrypted text is as long as the plain one: 500
  // bytes of text make a file of 540.
  EXPECT_EQ(fs::file_size(path), 24u + 16u + media::workspace::encode(shorter).size())
      << "nothing of the longer record remains";
  media::workspace::Record loaded;
  // The test does not move the handle back after saving, so the position left by the save must not
  // matter to the load.
  ASSERT_TRUE(media::workspace::load_record(file, loaded));
  EXPECT_EQ(loaded, shorter);
  // Looks for the first word of the header, which every encoded record starts with.
  EXPECT_EQ(veltrane::test::read_file(path).find("Veltranium"), std::string::npos) << "never in the clear";
}

TEST(WorkspaceRecord, LoadRefusesForeignDamagedAndOversizedFiles) {
  DataFolder data;
  ScratchFolder dir;
  const media::workspace::Record record = sample_record(dir.path());
  const fs::path good = dir.path() / "good.job";
  {
    // The handle closes with this block, before the finished file is read back as the source for
    // the damaged copies.
    const media::workspace::Handle file = open_record_file(good);
    ASSERT_TRUE(media::workspace::save_record(file, record));
  }
  const std::string blob = veltrane::test::read_file(good);

  struct Case {
    const char* flaw;
    std::function<std::string()> content;
  };
  const Case cases[] = {
      {"empty file", [] { return std::string(); }},
      {"damaged blob",
       [&] {
         std::string damaged = blob;
         // Flips one bit and keeps the length, so neither size nor structure gives the damage
         // away; the authenticator has to.
         damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x20);
         return damaged;
       }},
      {"shorter than nonce and authenticator", [&] { return blob.substr(0, 39); }},
      {"over 65536 bytes", [&] { return blob + std::string(65537 - blob.size(), '\0'); }},
      {"plain record text", [&] { return media::workspace::encode(record); }},
      {"protected text of a wrong header",
       [&] {
         // Protected with the key that load_record will use, so decryption succeeds and the
         // refusal has to come from decoding the text.
         return *veltrane::platform::protect_user_data(replaced(media::workspace::encode(record), "-v1", "-v0"));
       }},
      {"protected text of another token's work directory",
       [&] {
         // The text is again properly protected, but the work directory no longer carries the
         // record's token.
         return *veltrane::platform::protect_user_data(
             replaced(media::workspace::encode(record), "export-0123", "export-1123"));
       }},
  };
  // The content is made here, case by case, and goes under one file name. The size cases lie one
  // byte outside the limits: 39 against the 40 bytes of nonce and authenticator, and 65537 against
  // 65536.
  for (const auto& c : cases) {
    const fs::path path = dir.write("case.job", c.content());
    const media::workspace::Handle file = open_record_file(path);
    media::workspace::Record loaded;
    EXPECT_FALSE(media::workspace::load_record(file, loaded)) << c.flaw;
  }

  // A blob under another user's key never opens, and reading makes no key.
  const media::workspace::Handle file = open_record_file(good);
  media::workspace::Record loaded;
  // Shows that the file opens under the present key, so the failure below can be put down to the
  // changed folder.
  ASSERT_TRUE(media::workspace::load_record(file, loaded));
  {
    // Points to a fresh folder that holds no key yet. This block comes last because its end also
    // unsets the variable for the outer DataFolder.
    DataFolder other;
    EXPECT_FALSE(media::workspace::load_record(file, loaded));
  }
}
