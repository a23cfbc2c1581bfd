/*
 * Checks the on-disk cache of an HEVC access-unit index: making it from a source file, validating
 * it, loading it and repairing it. Each test works in its own scratch folder on a small stream. An
 * envelope wraps the index JSON and is tied to its source by a fingerprint, so a cache can be
 * refused for damage, for a changed source or for being of another kind. Recovery validates first
 * and rewrites only when that fails, which the tests observe through inode numbers.
 */
#include "media/index/hevc_index_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "media/index/hevc_access_units.h"
#include "platform/files.h"
#include "tests/support/test_files.h"

namespace veltrane::media {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScratchFolder;

// VPS, then an IDR picture of two slices and a trailing picture.
const std::string stream_bytes = std::string("\0\0\0\1\x40\x01\x0c\x01", 8) + std::string("\0\0\1\x26\x01\x80\xaa", 7) +
                                 std::string("\0\0\1\x26\x01\x40\xbb", 7) + std::string("\0\0\1\x02\x01\x80\xcc", 7);

// Replacing a file atomically puts a new file under the old name, so a changed inode shows a
// rewrite even when the content is identical. A missing file makes value() throw.
std::uint64_t inode_of(const fs::path& path) { return platform::file_identity(path).value().inode; }

TEST(HevcIndexCache, CacheHoldsTheIndexOfTheWholeFile) {
  ScratchFolder dir;
  const fs::path source = dir.write("clip.hevc", stream_bytes);
  const std::string envelope = index::make_hevc_index_cache(source);
  const auto bytes = reinterpret_cast<const std::uint8_t*>(stream_bytes.data());
  EXPECT_EQ(index::index_payload_from_cache(envelope),
            index::index_hevc_annex_b({bytes, stream_bytes.size()}).to_json());
  EXPECT_EQ(index::index_hevc_annex_b({bytes, stream_bytes.size()}).access_units.size(), 2u);
  EXPECT_EQ(index::validate_hevc_index_cache(source, envelope).status, index::IndexCacheStatus::valid);
  // The envelope is intact and its source unchanged, so only the schema name asked for can cause
  // this refusal.
  EXPECT_EQ(index::validate_index_cache_envelope(source, envelope, "video-frame-index-cache-v2").status,
            index::IndexCacheStatus::unsupported_schema);

  const fs::path cache = dir / "clip.json";
  ASSERT_TRUE(index::write_hevc_index_cache_atomic(source, cache));
  // The file is the envelope plus a newline. The load below reads that file, so the loader has to
  // accept the extra byte.
  EXPECT_EQ(read_file(cache), envelope + "\n");
  // The one cache module reads it back as current, and refuses it as another kind.
  const index::SourceFingerprint identity = index::source_identity_fingerprint(source);
  EXPECT_EQ(index::load_index_cache(index::IndexCacheKind::hevc_access_units, cache, identity),
            index::index_payload_from_cache(envelope));
  EXPECT_EQ(index::load_index_cache(index::IndexCacheKind::decoded_frame_index, cache, identity), "");
}

TEST(HevcIndexCache, UnreadableSourceGivesNoCache) {
  ScratchFolder dir;
  EXPECT_EQ(index::make_hevc_index_cache(dir / "missing.hevc"), "");
  // A folder exists as a path but cannot be read as a stream, so it must give an empty envelope
  // just like a missing file.
  EXPECT_EQ(index::make_hevc_index_cache(dir.path()), "");
  EXPECT_FALSE(index::write_hevc_index_cache_atomic(dir / "missing.hevc", dir / "cache.json"));
  // The failed write must leave nothing behind, neither a cache nor a temporary file.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

TEST(HevcIndexCache, RecoveryTable) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; the paths arrive as
    // arguments.
    void (*prepare)(const fs::path& source, const fs::path& cache);
    index::IndexCacheStatus status;
    const char* detail;
    bool rewritten;
  };
  const Case cases[] = {
      {"intact cache is left alone",
       [](const fs::path& s, const fs::path& c) { index::write_hevc_index_cache_atomic(s, c); },
       index::IndexCacheStatus::valid, "cache checksum and source fingerprint match", false},
      {"missing cache is written", [](const fs::path&, const fs::path&) {}, index::IndexCacheStatus::valid,
       "cache rebuilt atomically from source", true},
      {"damaged cache is rebuilt",
       [](const fs::path& s, const fs::path& c) {
         index::write_hevc_index_cache_atomic(s, c);
         std::string text = read_file(c);
         // Flips one bit in the middle and keeps the length, so the damage has to be found from
         // the content and not from the size.
         text[text.size() / 2] ^= 1;
         platform::write_file_atomic(c, text);
       },
       index::IndexCacheStatus::valid, "cache rebuilt atomically from source", true},
      {"stale cache is rebuilt",
       [](const fs::path& s, const fs::path& c) {
         index::write_hevc_index_cache_atomic(s, c);
         // The source grows by one trailing picture, from 29 to 36 bytes. The cache is still
         // undamaged but describes the old source.
         platform::write_file_atomic(s, stream_bytes + std::string("\0\0\1\x02\x01\x80\xdd", 7));
       },
       index::IndexCacheStatus::valid, "cache rebuilt atomically from source", true},
      {"missing source", [](const fs::path& s, const fs::path&) { fs::remove(s); }, index::IndexCacheStatus::io_error,
       "cache rebuild or atomic replacement failed", false},
  };
  for (const Case& c : cases) {
    ScratchFolder dir;
    const fs::path source = dir.write("clip.hevc", stream_bytes);
    const fs::path cache = dir / "clip.json";
    c.prepare(source, cache);
    // Noted before recovery, since afterwards a cache newly written could not be told from one
    // that was already there.
    const bool existed = fs::exists(cache);
    const std::uint64_t before = existed ? inode_of(cache) : 0;
    const index::IndexCacheValidation result = index::recover_hevc_index_cache(source, cache);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.detail, c.detail) << c.name;
    if (c.rewritten) {
      EXPECT_TRUE(!existed || inode_of(cache) != before) << c.name;
      // Validated against the source as it is now, so in the stale case a rewrite that kept the
      // old index would fail.
      EXPECT_EQ(index::validate_hevc_index_cache(source, read_file(cache)).status, index::IndexCacheStatus::valid)
          << c.name;
    } else if (existed) {
      EXPECT_EQ(inode_of(cache), before) << c.name;
    }
  }
}

TEST(HevcIndexCache, RecoveryIntoMissingFolderFailsAndLeavesNothing) {
  ScratchFolder dir;
  const fs::path source = dir.write("clip.hevc", stream_bytes);
  // The cache's parent folder does not exist. Recovery must report an I/O error and not create it,
  // and the listing below shows that only the source remains.
  const index::IndexCacheValidation result = index::recover_hevc_index_cache(source, dir / "absent" / "clip.json");
  EXPECT_EQ(result.status, index::IndexCacheStatus::io_error);
  EXPECT_EQ(result.detail, "cache rebuild or atomic replacement failed");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"clip.hevc"});
}

}  // namespace
}  // namespace veltrane::media
