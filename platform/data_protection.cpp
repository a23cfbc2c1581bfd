/*
 * Seals and opens texts with libsodium's secretbox under a key kept in the user's data folder.
 * Both directions get the key from user_key, which finds the folder, reads the key with read_key
 * and, for protect alone, lets make_key create a missing one and reads it back. libsodium must be
 * initialised first, so user_key begins with sodium_ready. Failures come back as an empty optional
 * without a reason.
 */
#include "platform/data_protection.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "platform/descriptor.h"
#include "platform/files.h"
#include "platform/random_bytes.h"
#include "platform/user_folders.h"

namespace veltrane::platform {

namespace {

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

constexpr const char* key_name = "user-data.key";
static_assert(crypto_secretbox_KEYBYTES == 32 && crypto_secretbox_NONCEBYTES == 24);

bool sodium_ready() {
  static const bool ready = ::sodium_init() >= 0;
  return ready;
}

// The mode must match exactly, set-id and sticky bits included: for 0600, neither 0640 nor 0400
// passes.
bool private_entry(const struct stat& info, mode_t mode) {
  return info.st_uid == ::geteuid() && (info.st_mode & 07777) == mode;
}

std::optional<std::filesystem::path> key_folder(bool create) {
  const auto data = data_folder();
  if (!data) return std::nullopt;
  const auto folder = *data / "keys";
  // Where the folder already exists mkdir fails and its mode is left alone; read_key then judges
  // it.
  if (create && ::mkdir(folder.c_str(), 0700) == 0) {
    // The umask may have taken bits the folder must have.
    if (::chmod(folder.c_str(), 0700) != 0) return std::nullopt;
  }
  return folder;
}

// Only missing lets user_key make a key. unusable stops it, because replacing a key would make the
// blobs sealed under it unreadable.
enum class KeyRead { read, missing, unusable };

// Reads the key through the pinned, checked folder; never follows a link.
KeyRead read_key(const std::filesystem::path& folder, Key& key) {
  Descriptor pinned(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!pinned.valid()) return errno == ENOENT ? KeyRead::missing : KeyRead::unusable;
  struct stat info {};
  if (::fstat(pinned.get(), &info) != 0 || !S_ISDIR(info.st_mode) || !private_entry(info, 0700)) {
    return KeyRead::unusable;
  }
  // Opened relative to the checked folder, so swapping the path meanwhile has no effect.
  // O_NONBLOCK keeps a FIFO at this name from blocking the open.
  Descriptor file(::openat(pinned.get(), key_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return errno == ENOENT ? KeyRead::missing : KeyRead::unusable;
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || !private_entry(info, 0600) ||
      info.st_size != static_cast<off_t>(key.size())) {
    return KeyRead::unusable;
  }
  const auto bytes = read_file_content(file.get(), key.size());
  if (!bytes || bytes->size() != key.size()) return KeyRead::unusable;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return KeyRead::read;
}

// Writes a new key into a work file and links it into place only where no key
// stands, so no reader ever sees half a key; when another process won the
// race its key stays.
bool make_key(const std::filesystem::path& folder) {
  const auto target = folder / key_name;
  auto work = WorkFile::create(unique_sibling(target, "new"));
  if (!work) return false;
  Key key{};
  const bool written = ::fchmod(work->descriptor(), 0600) == 0 && fill_random_bytes(key.data(), key.size()) &&
                       work->write(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  ::sodium_memzero(key.data(), key.size());
  if (!written) return false;
  bool taken = false;
  // A name already taken counts as success, because the caller then reads the key that stands
  // there.
  return work->publish_new(target, nullptr, &taken, true) || taken;
}

std::optional<Key> user_key(bool create) {
  if (!sodium_ready()) return std::nullopt;
  const auto folder = key_folder(create);
  if (!folder) return std::nullopt;
  Key key{};
  KeyRead outcome = read_key(*folder, key);
  // The key is read back from the file, so two processes starting together both end up with the
  // one that was linked first.
  if (outcome == KeyRead::missing && create && make_key(*folder)) outcome = read_key(*folder, key);
  if (outcome != KeyRead::read) return std::nullopt;
  return key;
}

}  // namespace

std::optional<std::string> protect_user_data(std::string_view plain) {
  auto key = user_key(true);
  if (!key) return std::nullopt;
  // 24 bytes of nonce, 16 of authentication tag, then the text: 100 bytes become 140.
  std::string blob(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  // Each blob needs a fresh nonce, since a repeat under the same key would break the secrecy of
  // both texts.
  const bool sealed = fill_random_bytes(out, crypto_secretbox_NONCEBYTES) &&
                      ::crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES,
                                              reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), out,
                                              key->data()) == 0;
  ::sodium_memzero(key->data(), key->size());
  if (!sealed) return std::nullopt;
  return blob;
}

std::optional<std::string> unprotect_user_data(std::string_view blob) {
  // Below 40 bytes the subtractions further down would wrap; exactly 40 is the blob of an empty
  // text.
  if (blob.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  auto key = user_key(false);
  if (!key) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  const std::size_t boxed = blob.size() - crypto_secretbox_NONCEBYTES;
  std::string plain(boxed - crypto_secretbox_MACBYTES, '\0');
  const bool opened = ::crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                                   in + crypto_secretbox_NONCEBYTES, boxed, in, key->data()) == 0;
  ::sodium_memzero(key->data(), key->size());
  if (!opened) return std::nullopt;
  return plain;
}

}  // namespace veltrane::platform
