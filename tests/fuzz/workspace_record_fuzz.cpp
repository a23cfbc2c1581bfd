// The workspace record reader on arbitrary texts and record files. A text that
// decodes is exactly what the writer makes of the record (up to trailing white
// space); a record file loads only when it is a valid box, under the user's
// key, of a text that decodes to the same record; nothing throws.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "media/workspace/workspace_record.h"
#include "platform/data_protection.h"
#include "platform/descriptor.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_files.h"

using namespace veltrane;
using namespace veltrane::media::workspace;

namespace {

// A test key, never a user's: the committed boxed seeds are sealed with it.
unsigned char test_key[crypto_secretbox_KEYBYTES];

std::string_view without_trailing_white_space(std::string_view text) {
  while (!text.empty() && std::string_view(" \t\n\v\f\r").find(text.back()) != std::string_view::npos) {
    text.remove_suffix(1);
  }
  return text;
}

// The record a file holds, found without the reader under test.
bool independently_valid(std::string_view bytes, media::workspace::Record& record) {
  constexpr std::size_t overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  if (bytes.size() < overhead || bytes.size() > media::workspace::max_record_file_size) return false;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string plain(bytes.size() - overhead, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), in + crypto_secretbox_NONCEBYTES,
                                 bytes.size() - crypto_secretbox_NONCEBYTES, in, test_key) != 0) {
    return false;
  }
  return media::workspace::decode(plain, record);
}

bool load_file(const std::string& path, media::workspace::Record& record) {
  const media::workspace::Handle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  FUZZ_CHECK(file.valid());
  try {
    return media::workspace::load_record(file, record);
  } catch (...) {
    FUZZ_CHECK(!"load_record threw");
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FUZZ_CHECK(sodium_init() >= 0);
  for (std::size_t i = 0; i < sizeof(test_key); ++i) test_key[i] = static_cast<unsigned char>(i);
  static const std::filesystem::path data = veltrane::fuzz::scratch_path("data");
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(data, ignored);
    std::filesystem::remove(veltrane::fuzz::scratch_path("record.job"), ignored);
  });
  const auto keys = data / "Veltranium" / "keys";
  std::filesystem::create_directories(keys);
  std::filesystem::permissions(data / "Veltranium", std::filesystem::perms(0700));
  std::filesystem::permissions(keys, std::filesystem::perms(0700));
  const std::string key_path = (keys / "user-data.key").string();
  veltrane::fuzz::write_scratch_file(key_path, test_key, sizeof(test_key));
  FUZZ_CHECK(::chmod(key_path.c_str(), 0600) == 0);
  ::setenv("LOCALAPPDATA", data.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  media::workspace::Record decoded;
  const bool decodes = media::workspace::decode(text, decoded);
  if (decodes) {
    FUZZ_CHECK(without_trailing_white_space(media::workspace::encode(decoded)) == without_trailing_white_space(text));
  }

  // The bytes as a record file.
  static const std::string path = veltrane::fuzz::scratch_path("record.job");
  veltrane::fuzz::write_scratch_file(path, data, size);
  media::workspace::Record loaded;
  media::workspace::Record expected;
  const bool loads = load_file(path, loaded);
  FUZZ_CHECK(loads == independently_valid(text, expected));
  if (loads) FUZZ_CHECK(loaded == expected);

  // The text in a valid box: it loads exactly when it decodes.
  if (size + 40 <= media::workspace::max_record_file_size) {
    const auto blob = veltrane::platform::protect_user_data(text);
    FUZZ_CHECK(blob.has_value());
    veltrane::fuzz::write_scratch_file(path, reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size());
    media::workspace::Record boxed;
    FUZZ_CHECK(load_file(path, boxed) == decodes);
    if (decodes) FUZZ_CHECK(boxed == decoded);
  }
  return 0;
}
