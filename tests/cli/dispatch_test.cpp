// The subcommand table as built, its matcher, the strict number parser and the
// sliding option scan.
#include "cli/dispatch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "cli/checked_integer.h"
#include "cli/subcommands.h"

using namespace veltrane::cli;

namespace {

// Builds an argument vector laid out like argv: the program name at index 0, the subcommand word
// at 1, its first option at 2. The counts and positions quoted in the case table include the
// program name, so line({"probe", "--input", "a"}) has size 4 with --input at 2. line({}) still
// has size 1, which makes it a different input from an Arguments with no elements.
Arguments line(std::initializer_list<const char*> words) {
  Arguments args{"veltrane-cli"};
  for (const char* word : words) args.emplace_back(word);
  return args;
}

// The matched word, "usage: <word>" when a usage text is printed, or "none".
std::string decided(const Arguments& args) {
  // Nothing here calls the matched handler, so the file names and numbers in the cases need not
  // exist or make sense; the result depends on the words and their positions alone.
  const Decision decision = decide_subcommand(cli_subcommands(), args);
  // A match is looked at before the usage text, so a decision holding both would be reported as
  // the match. The word is copied into a string of its own, and the result does not depend on the
  // local decision after the return.
  if (decision.subcommand != nullptr) return std::string(decision.subcommand->word);
  if (!decision.usage.empty()) return std::string(decision.usage);
  // Reached when nothing matched and there is no usage text to show, as for an unknown word or a
  // wrong shape of a command that has none.
  return "none";
}

}  // namespace

// Each row pairs a command line with the text decided() must return for it. The rows around a
// command probe its edges: the accepted shape, a word missing, a word too many, options swapped,
// another letter case. For example, audio-pcm with --input, a and --max-frames has size 5, which
// falls between its accepted 4 and 6, so the answer is "none"; probe with --input alone has size 3
// and gives the usage text instead.
TEST(CliDispatch, MatchesTheBuiltSubcommands) {
  // The usage texts are written out in full rather than taken from the table, so rewording one in
  // the table fails this test until the copy here is changed too. The "usage: " prefix keeps them
  // distinct from a matched word, which is compared as the same kind of string.
  const std::string index_usage = "usage: veltrane-cli index --input <annex-b-hevc> [--output <index.json>]";
  // validate-index has a usage text while repair-index, which takes the same two options, has
  // none. A short repair-index line therefore expects "none" below.
  const std::string validate_usage = "usage: veltrane-cli validate-index --input <source> --index <cache.json>";
  const std::string probe_usage = "usage: veltrane-cli probe --input <source-file>";
  const std::string preview_usage = "usage: veltrane-cli preview --input <container> --frame <index> [--bgra]";
  // The optional part in brackets is not checked by the matcher: frame --input a --frame 1 x
  // --max-decode 2 still matches, stray x included, because the first six words have the required
  // shape.
  const std::string frame_usage = "usage: veltrane-cli frame --input <container> --frame <index> [--max-decode N]";
  // Seven options with a value each make 14 words, and the program name and sync bring that to the
  // 16 the matcher asks for. It does not compare the option names: the row that puts x in place of
  // all seven still expects a match.
  const std::string sync_usage =
      "usage: veltrane-cli sync --audio-pts A --video-pts V --tolerance T --audio-num N --audio-den D --video-num N "
      "--video-den D";
  struct Case {
    Arguments args;
    // Holds one of the three forms decided() returns: the bare word, a full usage text, or "none".
    std::string expected;
  };
  // The first two rows differ: {} has no elements at all, not even a program name, while line({})
  // has size 1. The matcher must cope with both although neither has a word at index 1. Where a
  // command takes several exact sizes, the sizes between them are refused too:
  // validate-render-report matches at 6, 8 and 10, but a single x after the six gives 7 and
  // "none". At size 8 the added pair must be --audio-validation, so --output in that place is
  // "none" as well.
  const Case cases[] = {
      {{}, "none"},
      {line({}), "none"},
      {line({"no-such-word"}), "none"},
      {line({"--versions"}), "--versions"},
      {line({"--versions", "extra", "words"}), "--versions"},
      // sync: exactly 16, seven pairs the handler reads; any other count prints its usage.
      {line({"sync", "--audio-pts", "1", "--video-pts", "2", "--tolerance", "3", "--audio-num", "4", "--audio-den",
             "5", "--video-num", "6", "--video-den", "7"}),
       "sync"},
      {line({"sync", "x", "1", "x", "2", "x", "3", "x", "4", "x", "5", "x", "6", "x", "7"}), "sync"},
      {line({"sync"}), sync_usage},
      {line({"sync", "--audio-pts", "1", "--video-pts", "2", "--tolerance", "3", "--audio-num", "4", "--audio-den",
             "5", "--video-num", "6"}),
       sync_usage},
      {line({"sync", "--audio-pts", "1", "--video-pts", "2", "--tolerance", "3", "--audio-num", "4", "--audio-den",
             "5", "--video-num", "6", "--video-den", "7", "x"}),
       sync_usage},
      // audio-pcm: 4 with --input, or 6 with --max-frames at argv[4].
      {line({"audio-pcm", "--input", "a"}), "audio-pcm"},
      {line({"audio-pcm", "--input", "a", "--max-frames", "5"}), "audio-pcm"},
      {line({"audio-pcm", "--input", "a", "--max-frames"}), "none"},
      {line({"audio-pcm", "--input", "a", "--max-frames", "5", "x"}), "none"},
      {line({"audio-pcm", "--input", "a", "--limit", "5"}), "none"},
      // ipc-ping and ipc-shutdown: exactly 4, --pipe at 2.
      {line({"ipc-ping", "--pipe", "a"}), "ipc-ping"},
      {line({"ipc-shutdown", "--pipe", "a"}), "ipc-shutdown"},
      {line({"ipc-ping"}), "none"},
      {line({"ipc-shutdown", "--pipe", "a", "x"}), "none"},
      {line({"ipc-ping", "--name", "a"}), "none"},
      // probe: exactly 4, --input at 2; any other shape prints its usage.
      {line({"probe", "--input", "a"}), "probe"},
      {line({"probe"}), probe_usage},
      {line({"probe", "--input"}), probe_usage},
      {line({"probe", "--input", "a", "--input"}), probe_usage},
      {line({"probe", "--INPUT", "a"}), probe_usage},
      {line({"probe", "--output", "a"}), probe_usage},
      // preview and frame: at least 6, --input at 2 and --frame at 4; the rest
      // is the handler's (a flag at argv[6], a sliding scan); other shapes print usage.
      {line({"preview", "--input", "a", "--frame", "1"}), "preview"},
      {line({"preview", "--input", "a", "--frame", "1", "--bgra", "x", "y"}), "preview"},
      {line({"preview", "--input", "a", "--frame"}), preview_usage},
      {line({"preview", "--frame", "1", "--input", "a"}), preview_usage},
      {line({"preview"}), preview_usage},
      {line({"frame", "--input", "a", "--frame", "1"}), "frame"},
      {line({"frame", "--input", "a", "--frame", "1", "x", "--max-decode", "2"}), "frame"},
      {line({"frame", "--input", "a"}), frame_usage},
      {line({"frame", "--input", "a", "--max-decode", "1"}), frame_usage},
      // seek-stress: exactly 6, no usage text.
      {line({"seek-stress", "--input", "a", "--iterations", "3"}), "seek-stress"},
      {line({"seek-stress", "--input", "a", "--iterations", "3", "x"}), "none"},
      {line({"seek-stress", "--input", "a"}), "none"},
      {line({"codec-capabilities"}), "codec-capabilities"},
      {line({"codec-capabilities", "x"}), "none"},
      {line({"codec-capabilities", "--input", "a"}), "none"},
      // Whole-file copies: exactly 6, --input at 2 and --output at 4, no usage text.
      {line({"copy-mkv", "--input", "a", "--output", "b"}), "copy-mkv"},
      {line({"validate-copy-mkv", "--input", "a", "--output", "b"}), "validate-copy-mkv"},
      {line({"export-mkv", "--input", "a", "--output", "b"}), "export-mkv"},
      {line({"export-mkv", "--output", "b", "--input", "a"}), "none"},
      {line({"copy-mkv", "--input", "a"}), "none"},
      {line({"validate-copy-mkv", "--input", "a", "--output", "b", "x"}), "none"},
      // The HDR sequence reports: exactly 4, --input at 2; no usage text.
      {line({"hdr10plus-sequence", "--input", "a"}), "hdr10plus-sequence"},
      {line({"dovi-rpu-sequence", "--input", "a"}), "dovi-rpu-sequence"},
      {line({"hdr10plus-sequence"}), "none"},
      {line({"hdr10plus-sequence", "--input"}), "none"},
      {line({"hdr10plus-sequence", "--input", "a", "--input", "b"}), "none"},
      {line({"dovi-rpu-sequence", "--output", "a"}), "none"},
      {line({"dovi-rpu-sequence", "--input", "a", "x"}), "none"},
      {line({"DOVI-RPU-SEQUENCE", "--input", "a"}), "none"},
      // Packet reports: dovi-config and av-drift exactly 4; audio-timing at
      // least 4 with --input at 2; audio-select exactly 8 in order. No usage text.
      {line({"dovi-config", "--input", "a"}), "dovi-config"},
      {line({"av-drift", "--input", "a"}), "av-drift"},
      {line({"av-drift", "--input", "a", "x"}), "none"},
      {line({"dovi-config", "--output", "a"}), "none"},
      {line({"audio-timing", "--input", "a"}), "audio-timing"},
      {line({"audio-timing", "--input", "a", "--max-packets"}), "audio-timing"},
      {line({"audio-timing", "--input", "a", "x", "--max-packets", "3", "y"}), "audio-timing"},
      {line({"audio-timing", "--input"}), "none"},
      {line({"audio-timing", "--output", "a"}), "none"},
      {line({"audio-select", "--input", "a", "--video-start-pts", "1", "--video-end-pts", "2"}), "audio-select"},
      {line({"audio-select", "--input", "a", "--video-end-pts", "2", "--video-start-pts", "1"}), "none"},
      {line({"audio-select", "--input", "a", "--video-start-pts", "1"}), "none"},
      // encode-boundary: exactly 10, its four options in order, no usage text.
      {line({"encode-boundary", "--input", "a", "--output", "b", "--first-frame", "1", "--end-frame", "2"}),
       "encode-boundary"},
      {line({"encode-boundary", "--input", "a", "--output", "b", "--end-frame", "2", "--first-frame", "1"}), "none"},
      {line({"encode-boundary", "--input", "a", "--output", "b", "--first-frame", "1"}), "none"},
      // join-mkv: exactly 12, its five options in order.
      {line({"join-mkv", "--copied", "a", "--replacement", "b", "--output", "c", "--copied-first-frame", "1",
             "--replacement-first-frame", "2"}),
       "join-mkv"},
      {line({"join-mkv", "--copied", "a", "--replacement", "b", "--output", "c", "--replacement-first-frame", "2",
             "--copied-first-frame", "1"}),
       "none"},
      {line({"join-mkv", "--copied", "a", "--replacement", "b", "--output", "c", "--copied-first-frame", "1"}), "none"},
      {line({"validate-join", "--copied", "a", "--replacement", "b", "--output", "c", "--expected-frames", "1"}),
       "validate-join"},
      {line({"validate-join", "--copied", "a", "--replacement", "b", "--output", "c"}), "none"},
      // validate-boundary: exactly 8, its three options in order.
      {line({"validate-boundary", "--source", "a", "--output", "b", "--expected-frames", "3"}), "validate-boundary"},
      {line({"validate-boundary", "--output", "b", "--source", "a", "--expected-frames", "3"}), "none"},
      {line({"validate-boundary", "--source", "a", "--output", "b", "--expected-frames"}), "none"},
      // index: at least 4, --input at 2; the rest is the handler's scan.
      {line({"index", "--input", "a"}), "index"},
      {line({"index", "--input", "a", "--output", "b"}), "index"},
      {line({"index", "--input", "a", "--output"}), "index"},
      {line({"index", "--input"}), index_usage},
      {line({"index"}), index_usage},
      {line({"index", "--output", "b"}), index_usage},
      {line({"index", "--INPUT", "a"}), index_usage},
      {line({"validate-index", "--input", "a", "--index", "b"}), "validate-index"},
      {line({"validate-index", "--input", "a", "--index"}), validate_usage},
      {line({"validate-index", "--index", "b", "--input", "a"}), validate_usage},
      {line({"validate-index", "--input", "a", "--index", "b", "x"}), validate_usage},
      {line({"repair-index", "--input", "a", "--index", "b"}), "repair-index"},
      {line({"repair-index", "--input", "a"}), "none"},
      {line({"frame-index", "--input", "a"}), "frame-index"},
      {line({"frame-index", "--input", "a", "--video-stream", "1", "--cache", "c"}), "frame-index"},
      {line({"frame-index", "--input", "a", "--unknown"}), "frame-index"},
      {line({"frame-index", "--input"}), "none"},
      {line({"frame-index", "--source", "a"}), "none"},
      {line({"make-performance-fixture", "--output", "o", "--width", "16", "--height", "16", "--frames", "1"}),
       "make-performance-fixture"},
      {line({"make-performance-fixture", "--output", "o", "--height", "16", "--width", "16", "--frames", "1"}), "none"},
      {line({"make-performance-fixture", "--output", "o", "--width", "16", "--height", "16"}), "none"},
      {line({"make-ad-fixture", "--output", "o"}), "make-ad-fixture"},
      {line({"make-ad-fixture", "--output", "o", "x"}), "none"},
      {line({"make-boundary-fixture", "--output", "o"}), "make-boundary-fixture"},
      {line({"make-boundary-fixture", "--output", "o", "--codec", "h264", "--captions"}), "make-boundary-fixture"},
      {line({"make-boundary-fixture", "--input", "o"}), "none"},
      {line({"make-dolby-e-fixture", "--output", "o"}), "make-dolby-e-fixture"},
      {line({"make-dolby-e-fixture", "--output"}), "none"},
      {line({"make-multitrack-fixture", "--input", "i", "--output", "o"}), "make-multitrack-fixture"},
      {line({"make-multitrack-fixture", "--output", "o", "--input", "i"}), "none"},
      {line({"make-dvd-subtitle-fixture", "--input", "i", "--output", "o"}), "make-dvd-subtitle-fixture"},
      {line({"make-dvd-subtitle-fixture", "--input", "i", "--output", "o", "--x", "y"}), "none"},
      // extract-hevc: exactly 6; anything after the output path matches nothing.
      {line({"extract-hevc", "--input", "a", "--output", "b"}), "extract-hevc"},
      {line({"extract-hevc", "--input", "a", "--output", "b", "--x"}), "none"},
      {line({"extract-hevc", "--output", "b", "--input", "a"}), "none"},
      // metadata-lab: the word alone decides, with any argument count.
      {line({"metadata-lab"}), "metadata-lab"},
      {line({"metadata-lab", "a"}), "metadata-lab"},
      {line({"metadata-lab", "--input", "a", "--strict", "--container", "x"}), "metadata-lab"},
      {line({"MAKE-AD-FIXTURE", "--output", "o"}), "none"},
      // Frame-range copies and audits: exactly 10, option words in order.
      {line({"copy-mkv-timed-range", "--input", "i", "--output", "o", "--first-video-packet", "1",
             "--end-video-packet", "2"}),
       "copy-mkv-timed-range"},
      {line({"copy-mkv-range", "--input", "i", "--output", "o", "--first-video-packet", "1", "--end-video-packet",
             "2"}),
       "copy-mkv-range"},
      {line({"validate-mkv-timed-range", "--input", "i", "--output", "o", "--first-video-packet", "1",
             "--end-video-packet", "2"}),
       "validate-mkv-timed-range"},
      {line({"validate-range-mkv", "--input", "i", "--output", "o", "--first-frame", "1", "--end-frame", "2"}),
       "validate-range-mkv"},
      {line({"validate-range-mkv", "--input", "i", "--output", "o", "--first-video-packet", "1",
             "--end-video-packet", "2"}),
       "none"},
      {line({"copy-mkv-range", "--input", "i", "--output", "o", "--end-video-packet", "2", "--first-video-packet",
             "1"}),
       "none"},
      {line({"copy-mkv-timed-range", "--input", "i", "--output", "o", "--first-video-packet", "1"}), "none"},
      // Render plans and their checks.
      {line({"render-plan", "--input", "i", "--first-frame", "1", "--end-frame", "2"}), "render-plan"},
      {line({"explain-plan", "--input", "i", "--first-frame", "1", "--end-frame", "2"}), "explain-plan"},
      {line({"render-report", "--input", "i", "--first-frame", "1", "--end-frame", "2"}), "render-report"},
      {line({"render-report", "--input", "i", "--end-frame", "2", "--first-frame", "1"}), "none"},
      {line({"render-plan", "--input", "i", "--first-frame", "1"}), "none"},
      {line({"validate-plan", "--input", "i", "--plan", "p"}), "validate-plan"},
      {line({"validate-plan", "--plan", "p", "--input", "i"}), "none"},
      {line({"validate-render-report", "--report", "r", "--validation", "v"}), "validate-render-report"},
      {line({"validate-render-report", "--report", "r", "--validation", "v", "--audio-validation", "a"}),
       "validate-render-report"},
      {line({"validate-render-report", "--report", "r", "--validation", "v", "--audio-validation", "a", "--output",
             "o"}),
       "validate-render-report"},
      {line({"validate-render-report", "--report", "r", "--validation", "v", "x"}), "none"},
      {line({"validate-render-report", "--report", "r", "--validation", "v", "--output", "o"}), "none"},
      {line({"validate-render-report", "--report", "r", "--validation", "v", "--audio-validation", "a", "--out",
             "o"}),
       "none"},
      // Audio window and mux: exactly 10 and 8, option words in order.
      {line({"copy-audio-window", "--input", "i", "--output", "o", "--video-start-pts", "-1", "--video-end-pts",
             "2"}),
       "copy-audio-window"},
      {line({"validate-audio-copy", "--input", "i", "--output", "o", "--video-start-pts", "1", "--video-end-pts",
             "2"}),
       "validate-audio-copy"},
      {line({"copy-audio-window", "--input", "i", "--output", "o", "--video-end-pts", "2", "--video-start-pts",
             "1"}),
       "none"},
      {line({"mux-mkv", "--video", "v", "--audio", "a", "--output", "o"}), "mux-mkv"},
      {line({"validate-mkv-av", "--video", "v", "--audio", "a", "--output", "o"}), "validate-mkv-av"},
      {line({"mux-mkv", "--audio", "a", "--video", "v", "--output", "o"}), "none"},
      {line({"validate-mkv-av", "--video", "v", "--audio", "a"}), "none"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run lists all the rows that a change to
  // the table has broken.
  for (const Case& c : cases) {
    std::string shown;
    // The joined words identify the row in the failure message, since the rows carry no names. The
    // row without any elements shows up as an empty text.
    for (const auto& word : c.args) shown += word + " ";
    EXPECT_EQ(decided(c.args), c.expected) << shown;
  }
}

// Compares the rows of the subcommand table pairwise. This guards additions: a second row for an
// existing word has to be exact and of a new size, or the result would hang on which row is tried
// first.
TEST(CliDispatch, NoTwoRowsShareAShape) {
  // Shapes are told apart by word; rows of one word are exact shapes of
  // different argument counts, so no command line matches two rows.
  const auto table = cli_subcommands();
  for (std::size_t i = 0; i < table.size(); ++i) {
    // A row without a handler could still be matched, leaving its caller with nothing to run.
    EXPECT_NE(table[i].handler, nullptr) << table[i].word;
    // Starting at i + 1 visits each pair once and keeps a row from being compared with itself,
    // which would fail the size check below.
    for (std::size_t j = i + 1; j < table.size(); ++j) {
      if (table[i].word != table[j].word) continue;
      // A shape that sets just a minimum also takes longer lines, so it could overlap a sibling:
      // at least 4 and exactly 6 would both accept a line of 6.
      EXPECT_EQ(table[i].shape, Shape::exact) << table[i].word;
      EXPECT_EQ(table[j].shape, Shape::exact) << table[j].word;
      // This is stricter than avoiding overlap needs: two rows of one word with equal sizes fail
      // even when their option words differ.
      EXPECT_NE(table[i].fixed.size(), table[j].fixed.size()) << table[i].word;
    }
  }
}

// The parser takes the whole text as one decimal number or throws, naming the option it was given.
// The test covers an unsigned and a signed 64-bit type at the limits of their ranges, then int
// with explicit bounds.
TEST(CliDispatch, CheckedIntegerTable) {
  struct Case {
    const char* text;
    bool accepted;
  };
  // 18446744073709551615 is 2^64 - 1, the largest value of the type, and the next row is one more,
  // which must be refused and not wrap to 0. "12a" and "1e3" start with valid digits, so a parser
  // that stopped at the first other character would wrongly return 12 and 1. "-0" is refused for
  // its sign although its value would fit.
  const Case unsigned_cases[] = {
      {"0", true}, {"18446744073709551615", true}, {"18446744073709551616", false}, {"-0", false},
      {"", false},  {"-", false},                  {" 1", false},                  {"1 ", false},
      {"+1", false}, {"0x10", false},              {"1e3", false},                 {"12a", false},
  };
  for (const Case& c : unsigned_cases) {
    if (c.accepted) {
      // Turning the result back into text checks the value and not just that it was accepted. This
      // works for accepted rows in plain form without leading zeros; a text such as "007" would
      // come back as "7" and fail. If the call throws instead, the exception leaves the test body,
      // which fails the test and skips what follows.
      EXPECT_EQ(std::to_string(checked_integer<unsigned long long>(c.text, "--frame")), c.text);
    } else {
      // A try block is used because the message is checked as well as the type, which EXPECT_THROW
      // alone does not do.
      try {
        checked_integer<unsigned long long>(c.text, "--frame");
        // Reached only when no exception came. ADD_FAILURE records the failure without throwing,
        // so the loop moves on to the next row.
        ADD_FAILURE() << "accepted '" << c.text << "'";
      } catch (const std::invalid_argument& error) {
        // The message names the option and not the rejected text, and it is the same for malformed
        // input such as "12a" and for overflow.
        EXPECT_STREQ(error.what(), "--frame must be a complete in-range integer");
      }
    }
  }
  // The lowest value is -2^63, whose magnitude is one more than the largest positive value. A
  // parser that read the digits as a positive number and then negated it would overflow here.
  EXPECT_EQ(checked_integer<long long>("-9223372036854775808", "--video-start-pts"), INT64_MIN);
  // The signed type accepts the sign that the unsigned table refuses for the same text, and the
  // result is plain zero.
  EXPECT_EQ(checked_integer<long long>("-0", "--video-start-pts"), 0);
  // This is 2^63, one past the largest signed value.
  EXPECT_THROW(checked_integer<long long>("9223372036854775808", "--video-start-pts"), std::invalid_argument);
  // A leading plus is refused for signed types too, so the minus is the one sign that may be
  // given.
  EXPECT_THROW(checked_integer<long long>("+5", "--video-start-pts"), std::invalid_argument);
  // One minus sign is allowed, not two; this also keeps a text that looks like an option word from
  // being read as a number.
  EXPECT_THROW(checked_integer<long long>("--5", "--video-start-pts"), std::invalid_argument);
  // Bounds of the int instance, both ends included.
  EXPECT_EQ(checked_integer<int>("16", "--width", 16, 16384), 16);
  EXPECT_EQ(checked_integer<int>("16384", "--width", 16, 16384), 16384);
  // 15 and 16385 are well-formed and fit an int, so it is the bounds that refuse them, each by
  // one.
  EXPECT_THROW(checked_integer<int>("15", "--width", 16, 16384), std::invalid_argument);
  EXPECT_THROW(checked_integer<int>("16385", "--width", 16, 16384), std::invalid_argument);
  // 4294967312 is 2^32 + 16. Cut down to 32 bits it would become 16, which lies within the bounds,
  // so the overflow has to be caught before any narrowing.
  EXPECT_THROW(checked_integer<int>("4294967312", "--width", 16, 16384), std::invalid_argument);
}

// The scan moves one word at a time and not pair by pair, so a stray word does not throw it off:
// with junk at index 4, --output is still found at 5 and its value b at 6. When the option is
// repeated the later value wins, and an --output at the very end, with no word after it, leaves an
// earlier value in place.
TEST(CliDispatch, SlidingScanKeepsTheLastValue) {
  struct Case {
    Arguments args;
    // Empty when no --output is followed by a word, whether the option is absent or stands last.
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {line({"index", "--input", "a"}), std::nullopt},
      {line({"index", "--input", "a", "--output", "b"}), "b"},
      {line({"index", "--input", "a", "--output", "b", "--output", "c"}), "c"},
      {line({"index", "--input", "a", "junk", "--output", "b"}), "b"},
      {line({"index", "--input", "a", "--output", "b", "--output"}), "b"},
      {line({"index", "--input", "a", "--output"}), std::nullopt},
  };
  // Index 4 is the first word after the program name, index, --input and its value. The first row
  // has exactly four words, so the scan starts at the end and must find nothing without reading
  // past it. A failure shows the argument count, which is 4, 6, 8, 7, 7 and 5 for the rows in
  // order.
  for (const Case& c : cases) EXPECT_EQ(last_option_value(c.args, 4, "--output"), c.value) << c.args.size();
}
