/*
 * Sends index payloads through the cache in pieces and checks that storing, streaming and loading
 * agree with the envelope built from the whole text. The fixture holds a payload of about 489,000
 * bytes and a handmade fingerprint, so no source file is needed. Tests store the payload or write
 * a damaged file directly, then read it back both as a stream and as one string. A damaged or
 * foreign cache has to be refused before its reader gets a single byte.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media/index/index_cache.h"
#include "media/index/index_cache_envelope.h"
#include "media/index/index_text.h"
#include "tests/media/index/index_clips.h"

namespace veltrane::media {
namespace {

namespace fs = std::filesystem;
using veltrane::test::ScratchFolder;

constexpr index::IndexCacheKind decoded = index::IndexCacheKind::decoded_frame_index;

TEST(PieceSearch, FindsThePatternWithinAndAcrossPieces) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool found;
  };
  // The pattern has seven bytes, so a match can begin up to six bytes before the current piece.
  // The last case ends one quote short: the empty piece must neither lose the carried bytes nor
  // complete a match.
  const Case cases[] = {
      {"inside one piece", {"ab", "x\"error\"y", "cd"}, true},
      {"split in two", {"{\"err", "or\":1}"}, true},
      {"split over one-byte pieces", {"\"", "e", "r", "r", "o", "r", "\""}, true},
      {"after a found one", {"\"error\"", "zzzz"}, true},
      {"absent", {"\"errors\"", "\"erro", "r "}, false},
      {"carried bytes only", {"x\"erro", "", "r"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new search for each case, since both the carried bytes and a match already found last
    // across feeds.
    index::PieceSearch search("\"error\"");
    for (const std::string& piece : c.pieces) search.feed(piece);
    EXPECT_EQ(search.found(), c.found);
  }
}

// A decoded-index-shaped payload well past the pieces the file is read in, with
// braces and quotes inside its strings.
std::string large_payload() {
  std::string out = R"({"schema":"video-frame-index-v2","indexer_revision":5,"source_uuid":"u","frames":[)";
  // A record takes 19 bytes plus the digits of its number and a comma, so 20000 of them come to
  // roughly 489,000 bytes.
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) out += ',';
    out += R"({"n":)" + std::to_string(i) + R"(,"s":"}{\"[x"})";
  }
  out += "]}";
  return out;
}

class IndexCacheStreamTest : public ::testing::Test {
 protected:
  const ScratchFolder scratch_;
  const fs::path cache_ = scratch_.path() / "clip-video-0.json";
  // The calls under test take the fingerprint itself rather than a path. The payload names source
  // "u" and not "s-1", and is still expected to be current, so the envelope's identity decides
  // here.
  const index::SourceFingerprint identity_{
      R"({"schema":"source-identity-v1","source_uuid":"s-1","byte_length":100000})", "s-1"};
  const std::string payload_ = large_payload();

  // The payload written to the cache in uneven pieces, as a build writes it.
  void store() {
    ASSERT_TRUE(index::store_index_cache(decoded, cache_, identity_, [&](const index::TextSink& sink) {
      // substr shortens the last piece: 62 pieces of 7777 bytes and one of 6799. A sink that
      // returns false ends the writing, and the false passed on reports the failure.
      for (std::size_t at = 0; at < payload_.size(); at += 7777)
        if (!sink(std::string_view(payload_).substr(at, 7777))) return false;
      return true;
    }));
  }
  // Reads the raw bytes without the index code, so the comparison with the expected envelope does
  // not depend on the reader under test.
  std::string file_text() const {
    std::ifstream in(cache_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void write_file(const std::string& text) const { std::ofstream(cache_, std::ios::binary | std::ios::trunc) << text; }
};

TEST_F(IndexCacheStreamTest, PiecesWrittenAndStreamedMatchTheWholeText) {
  store();
  // The checksum in the file was computed while pieces went by, yet it has to equal the one taken
  // over the whole text.
  EXPECT_EQ(file_text(), index::make_index_cache_envelope("video-frame-index-cache-v2", payload_, identity_) + "\n");

  std::vector<std::string> pieces;
  EXPECT_EQ(index::stream_index_cache(decoded, cache_, identity_,
                                      [&](std::string_view piece) {
                                        // Copies the bytes, as the view need not stay valid once
                                        // the callback returns.
                                        pieces.emplace_back(piece);
                                        return true;
                                      }),
            index::IndexCacheStream::written);
  // One single piece would also join to the right text, so this makes sure that the payload really
  // came in parts.
  EXPECT_GT(pieces.size(), 1u);
  std::string joined;
  for (const std::string& piece : pieces) joined += piece;
  EXPECT_EQ(joined, payload_);
  EXPECT_EQ(index::load_index_cache(decoded, cache_, identity_), payload_);

  // A reader that stops after the first piece is told so.
  EXPECT_EQ(index::stream_index_cache(decoded, cache_, identity_, [](std::string_view) { return false; }),
            index::IndexCacheStream::interrupted);
}

TEST_F(IndexCacheStreamTest, DamagedOrForeignCachesAreNeverStreamed) {
  store();
  const std::string good = file_text();
  const std::string line = good.substr(0, good.size() - 1);
  const std::size_t deep = good.size() / 2;  // well past the first piece read
  auto changed = [&](std::size_t at) {
    std::string copy = good;
    copy[at] = copy[at] == '7' ? '8' : '7';
    return copy;
  };
  // A second checksum member at the payload's end, far from the first piece.
  const std::string with_hash_member =
      payload_.substr(0, payload_.size() - 1) + R"(,"payload_hash":"0123456789abcdef"})";
  // Same length and form as the expected identity; only the uuid differs.
  const index::SourceFingerprint other_source{
      R"({"schema":"source-identity-v1","source_uuid":"s-2","byte_length":100000})", "s-2"};
  // The uuid matches the expected one, so what gets this refused is the index member, which stands
  // in the envelope ahead of the real index key.
  const index::SourceFingerprint odd_identity{R"({"index":{},"source_uuid":"s-1","byte_length":100000})", "s-1"};

  struct Case {
    const char* name;
    std::string text;
    bool current;
  };
  const Case cases[] = {
      {"as written", good, true},
      {"several line ends", line + "\r\n\n\n", true},
      {"one payload byte changed deep inside", changed(deep), false},
      {"cut in the middle", good.substr(0, deep), false},
      {"trailing data", line + "\nx", false},
      {"space before the envelope", " " + good, false},
      {"another kind's schema",
       index::make_index_cache_envelope("video-frame-pts-cache-v2", payload_, identity_) + "\n", false},
      {"another source", index::make_index_cache_envelope("video-frame-index-cache-v2", payload_, other_source) + "\n",
       false},
      {"payload holding a payload_hash member",
       index::make_index_cache_envelope("video-frame-index-cache-v2", with_hash_member, identity_) + "\n", false},
      {"identity holding an index member",
       index::make_index_cache_envelope("video-frame-index-cache-v2", payload_, odd_identity) + "\n", false},
      {"empty file", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.text);
    std::string streamed;
    const index::IndexCacheStream result =
        index::stream_index_cache(decoded, cache_, identity_, [&](std::string_view piece) {
          streamed += piece;
          return true;
        });
    const std::string loaded = index::load_index_cache(decoded, cache_, identity_);
    EXPECT_EQ(result, c.current ? index::IndexCacheStream::written : index::IndexCacheStream::absent);
    // For a refused cache the callback must have received nothing, even when the damage lies some
    // 244,000 bytes in. The file therefore has to be checked to its end before the first piece is
    // handed out.
    EXPECT_EQ(streamed, c.current ? payload_ : "");
    EXPECT_EQ(loaded, c.current ? payload_ : "");
  }
}

}  // namespace
}  // namespace veltrane::media
