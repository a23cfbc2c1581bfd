/*
 * Checks how a command line is matched against a table of modes and what the worker then does with
 * it. Stub handlers return 10 to 17, so an exit code tells which table entry was chosen. The
 * matching tests go through outcome(), which takes a line through match_mode and options_of to the
 * handler; others look at the options, the usage texts and the names a mode does not take. The
 * tests of run_worker follow the same path from outside, with stdout and stderr captured. They
 * share the global verify_completed_output, which has to be set back after a test changes it.
 */
#include "worker/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <stdexcept>
#include <string>

using namespace veltrane::worker;

namespace {

// The codes of the stubs differ from each other and from 0 and 2, which outcome() returns for no
// mode and for a near miss.
int mode_exact(const ModeOptions&) { return 10; }
int mode_tail(const ModeOptions&) { return 11; }
int mode_open(const ModeOptions&) { return 12; }
int mode_bounded(const ModeOptions&) { return 13; }
int mode_any(const ModeOptions&) { return 14; }
int mode_triples(const ModeOptions&) { return 15; }
int mode_server(const ModeOptions&) { return 16; }
int mode_decoder(const ModeOptions&) { return 17; }
// The two throwing stubs cover both kinds of failure: an exception that carries a text, and a
// thrown value that has none.
int mode_throws(const ModeOptions&) { throw std::invalid_argument("unsigned integer expected"); }
int mode_throws_other(const ModeOptions&) { throw 7; }

// One mode of every argument form, shaped like real worker modes.
const std::vector<ModeSpec>& test_table() {
  // Static, because a match is handed back as a pointer to an entry; a table built anew for each
  // call would leave that pointer dangling.
  static const std::vector<ModeSpec> table = {
      exact_mode("--export-range", {"--input", "--output", "--first-frame", "--end-frame"}, mode_exact),
      optional_tail_mode("--preview-shared", {"--input", "--frame", "--mapping"}, "--pts", mode_tail),
      open_pairs_mode("--audio-transform", {"--input", "--output"}, 8, mode_open, {"--codec", "--gain-db"}),
      bounded_pairs_mode("--play-audio", {"--input", "--start-us"}, 5, mode_bounded, {"--gain-db", "--end-us"}),
      any_order_mode("--sync-step", 16, mode_any, {"--a", "--b", "--c", "--d", "--e", "--f", "--g"}),
      triples_mode("--edit-metadata", {"--input", "--output"}, mode_triples),
      optional_tail_mode("--control-server", {"--pipe"}, "--requests", mode_server, {}, true),
      optional_tail_mode("--navigation-info", {"--input"}, "--index-decoder", mode_decoder, {"auto", "software"}),
      exact_mode("--throws", {}, mode_throws),
      exact_mode("--throws-other", {}, mode_throws_other),
      exact_mode("--not-built", {}, nullptr),
  };
  return table;
}

// Puts the program's name in front, as in argv, so the mode's word is at index 1. An empty list
// still gives one word, unlike the empty Arguments that the matching test also tries.
Arguments line(std::initializer_list<const char*> words) {
  Arguments args{"veltrane-worker"};
  for (const char* word : words) args.emplace_back(word);
  return args;
}

// Builds made-up names --p0, --p1 and so on, each with the value v. With a count of 0 just the
// mode's word is left, without the fixed options it needs.
Arguments pairs(const char* mode, int pair_count) {
  Arguments args = line({mode});
  for (int i = 0; i < pair_count; ++i) {
    args.push_back("--p" + std::to_string(i));
    args.push_back("v");
  }
  return args;
}

// Exit code: the handler's code, 0 for no mode, 2 for a near miss.
int outcome(const Arguments& args) {
  // The result is one of three alternatives: no mode, a near miss, or a pointer to the matched
  // entry.
  const MatchResult match = match_mode(test_table(), args);
  if (std::holds_alternative<NoMode>(match)) return 0;
  if (std::holds_alternative<NearMiss>(match)) return 2;
  const ModeSpec& mode = *std::get<const ModeSpec*>(match);
  // Relies on match_mode not to hand out an entry with a null handler; the --not-built case, which
  // expects 0, covers that.
  return mode.handler(options_of(mode, args));
}

}  // namespace

// Fixed options must stand in the table's order, and a name without its value matches nothing. A
// wrong last option is a near miss (2) for --control-server, whose entry ends in true, but no mode
// (0) for --preview-shared. --navigation-info gives 2 just for a word outside its list, not for
// another name.
TEST(Dispatch, MatchesEveryArgumentForm) {
  struct Case {
    Arguments args;
    int expected;
  };
  // The 8 in the --audio-transform entry shows here: with the program's name, two pairs make 6
  // words and match nothing, a third pair makes 8 and matches. In the same way the seven pairs of
  // --sync-step make 1 + 1 + 14 = 16.
  const Case cases[] = {
      {line({}), 0},
      {{}, 0},
      {line({"--export-range", "--input", "a", "--output", "b", "--first-frame", "1", "--end-frame", "2"}), 10},
      {line({"--export-range", "--output", "b", "--input", "a", "--first-frame", "1", "--end-frame", "2"}), 0},
      {line({"--EXPORT-RANGE", "--input", "a", "--output", "b", "--first-frame", "1", "--end-frame", "2"}), 0},
      {line({"--export-range", "--input", "a", "--output", "b", "--first-frame", "1"}), 0},
      {line({"--preview-shared", "--input", "a", "--frame", "1", "--mapping", "m"}), 11},
      {line({"--preview-shared", "--input", "a", "--frame", "1", "--mapping", "m", "--pts", "5"}), 11},
      {line({"--preview-shared", "--input", "a", "--frame", "1", "--mapping", "m", "--pts"}), 0},
      {line({"--preview-shared", "--input", "a", "--frame", "1", "--mapping", "m", "--ptx", "5"}), 0},
      {line({"--audio-transform", "--input", "a", "--output", "b"}), 0},
      {line({"--audio-transform", "--input", "a", "--output", "b", "--codec", "aac"}), 12},
      {line({"--audio-transform", "--input", "a", "--output", "b", "--codec", "aac", "--gain-db", "1"}), 12},
      {line({"--audio-transform", "--input", "a", "--output", "b", "--codec"}), 0},
      {line({"--play-audio", "--input", "a", "--start-us", "0"}), 13},
      {pairs("--play-audio", 0), 0},
      {line({"--sync-step", "--a", "1", "--b", "2", "--c", "3", "--d", "4", "--e", "5", "--f", "6", "--g", "7"}), 14},
      {line({"--sync-step", "--a", "1"}), 0},
      {line({"--edit-metadata", "--input", "a", "--output", "b"}), 0},
      {line({"--edit-metadata", "--input", "a", "--output", "b", "--metadata", "k", "v"}), 15},
      {line({"--edit-metadata", "--input", "a", "--output", "b", "--metadata", "k"}), 0},
      {line({"--edit-metadata", "--input", "a", "--output", "b", "--metadata", "k", "v", "--metadata", "k", "v"}), 15},
      {line({"--control-server", "--pipe", "p"}), 16},
      {line({"--control-server", "--pipe", "p", "--requests", "3"}), 16},
      {line({"--control-server", "--pipe", "p", "--other", "3"}), 2},
      {line({"--control-server", "--pipe", "p", "--requests"}), 0},
      {line({"--navigation-info", "--input", "a"}), 17},
      {line({"--navigation-info", "--input", "a", "--index-decoder", "auto"}), 17},
      {line({"--navigation-info", "--input", "a", "--index-decoder", "software"}), 17},
      {line({"--navigation-info", "--input", "a", "--index-decoder", "hardware"}), 2},
      {line({"--navigation-info", "--input", "a", "--other", "auto"}), 0},
      {line({"--not-built"}), 0},
      {line({"--unknown"}), 0},
  };
  // The index goes into the message because the cases have no names.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(outcome(cases[i].args), cases[i].expected) << "case " << i;
  }
}

TEST(Dispatch, BoundedPairsStopAtTheirLimit) {
  // --play-audio: 2 fixed pairs and at most 5 more: counts 6 to 16.
  Arguments args = line({"--play-audio", "--input", "a", "--start-us", "0"});
  // Each turn adds two words to the six of the fixed part: the fifth pair makes 16 and still
  // matches, the sixth makes 18 and does not. The same name is used each time, so repeated names
  // do not stop a match.
  for (int extra = 1; extra <= 6; ++extra) {
    args.push_back("--gain-db");
    args.push_back("1");
    EXPECT_EQ(outcome(args), extra <= 5 ? 13 : 0) << args.size();
  }
  args.pop_back();
  EXPECT_EQ(outcome(args), 0);  // odd count
}

// The switch is taken out even from between --input and its value. One that is given twice, has no
// value, or has a value other than lower-case true or false gives no result. The joined form
// --verify-output=false is not the switch and stays in the line.
TEST(Dispatch, VerifyOutputSwitchIsRemovedWherever) {
  struct Case {
    Arguments args;
    bool valid;
    // Empty when the line has no switch, which is valid and differs from an explicit true.
    std::optional<bool> value;
    // Counts the program's name too: --probe --input x leaves 4. The 0 of the invalid cases is not
    // compared, as the loop skips them.
    std::size_t remaining;
  };
  const Case cases[] = {
      {line({"--verify-output", "false", "--probe", "--input", "x"}), true, false, 4},
      {line({"--probe", "--input", "x", "--verify-output", "true"}), true, true, 4},
      {line({"--probe", "--input", "--verify-output", "false", "x"}), true, false, 4},
      {line({"--probe", "--input", "x"}), true, std::nullopt, 4},
      {line({"--probe", "--input", "x", "--verify-output=false"}), true, std::nullopt, 5},
      {line({"--verify-output", "true", "--verify-output", "true"}), false, std::nullopt, 0},
      {line({"--probe", "--verify-output"}), false, std::nullopt, 0},
      {line({"--verify-output", "TRUE"}), false, std::nullopt, 0},
      {line({"--verify-output", "1"}), false, std::nullopt, 0},
      {line({"--verify-output", "yes"}), false, std::nullopt, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto result = remove_verify_output(cases[i].args);
    ASSERT_EQ(result.has_value(), cases[i].valid) << "case " << i;
    if (!result) continue;
    EXPECT_EQ(result->value, cases[i].value) << "case " << i;
    EXPECT_EQ(result->remaining.size(), cases[i].remaining) << "case " << i;
  }
  // The table compares just the number of words left; this checks that the right ones stay, in
  // their order.
  const auto moved = remove_verify_output(line({"--probe", "--input", "--verify-output", "false", "x"}));
  EXPECT_EQ(moved->remaining, line({"--probe", "--input", "x"}));
}

// The text of the std::invalid_argument ends up after "invalid request: ", while the thrown int
// has no text and gives the bare line. Both end with 2 and leave stdout empty.
TEST(Dispatch, OuterHandlerTurnsExceptionsIntoExitTwo) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(run_worker(test_table(), line({"--throws"})), 2);
  EXPECT_EQ(run_worker(test_table(), line({"--throws-other"})), 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "veltrane-worker: invalid request: unsigned integer expected\n"
            "veltrane-worker: invalid request\n");
}

TEST(Dispatch, RunWorkerPrintsBootstrapOrRunsTheMode) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(run_worker(test_table(), line({"--unknown"})), 0);
  // The switch is removed before the matching, so the rest still fits --control-server and returns
  // 16; its value is left in verify_completed_output.
  EXPECT_EQ(run_worker(test_table(), line({"--verify-output", "false", "--control-server", "--pipe", "p"})), 16);
  EXPECT_FALSE(verify_completed_output);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Veltranium worker bootstrap (M4)\n");
  // The flag is global and outlives this test, so it is set back to true for whatever runs later
  // in the process.
  verify_completed_output = true;
}

TEST(Dispatch, HandsEveryFormItsOptionsByName) {
  // std::get throws if the line matches no mode, so a mistyped line fails the test here and does
  // not go on with a bad pointer.
  const auto options = [](const Arguments& args) {
    return options_of(*std::get<const ModeSpec*>(match_mode(test_table(), args)), args);
  };

  const ModeOptions exact =
      options(line({"--export-range", "--input", "a b", "--output", "--x", "--first-frame", "12", "--end-frame", "x"}));
  EXPECT_EQ(exact.text("--input"), "a b");
  EXPECT_EQ(exact.path("--output"), std::filesystem::path("--x"));  // a value is never taken for a name
  EXPECT_EQ(exact.count("--first-frame"), 12u);
  // Values are parsed when a handler asks for them, not while matching: the x after --end-frame
  // gets through match_mode and fails only in count().
  EXPECT_THROW(exact.count("--end-frame"), std::invalid_argument);
  EXPECT_FALSE(exact.has("--pts"));
  // find() and has() are the calls for an option that may be absent; text() demands one that is
  // there.
  EXPECT_THROW(exact.text("--pts"), std::logic_error);

  const ModeOptions without_tail = options(line({"--navigation-info", "--input", "a"}));
  const ModeOptions with_tail = options(line({"--navigation-info", "--input", "a", "--index-decoder", "software"}));
  EXPECT_FALSE(without_tail.find("--index-decoder"));
  EXPECT_EQ(with_tail.find("--index-decoder"), "software");

  const ModeOptions open =
      options(line({"--audio-transform", "--input", "a", "--output", "b", "--codec", "aac", "--gain-db", "1"}));
  // Fixed and further options land in one list: 2 + 2 pairs, and both kinds are read by name in
  // the same way.
  ASSERT_EQ(open.pairs().size(), 4u);
  EXPECT_EQ(open.text("--gain-db"), "1");

  // The fixed options stay pairs and each --metadata with its key and value becomes a triple.
  // Looking at index 1 shows that a repeated name adds an entry and does not replace the first.
  const ModeOptions triples = options(line({"--edit-metadata", "--input", "a", "--output", "b", "--metadata", "k1",
                                            "v1", "--metadata", "k2", "v2"}));
  ASSERT_EQ(triples.pairs().size(), 2u);
  EXPECT_EQ(triples.text("--output"), "b");
  ASSERT_EQ(triples.triples().size(), 2u);
  EXPECT_EQ(triples.triples()[1].name, "--metadata");
  EXPECT_EQ(triples.triples()[1].key, "k2");
  EXPECT_EQ(triples.triples()[1].value, "v2");
}

// A matched line whose later names the mode does not take, and the form of
// each mode the help and the refusal show.
TEST(Dispatch, NamesOutsideTheModeAndItsUsage) {
  struct Case {
    Arguments args;
    // The first name that the mode does not take, or empty if the mode knows them all.
    std::optional<std::string> outside;
  };
  // Names are compared with their case, so --Codec is outside although --codec is known. The names
  // of --sync-step may come in any order, but --h in place of --g is reported.
  const Case cases[] = {
      {line({"--audio-transform", "--input", "a", "--output", "b", "--gain-db", "1"}), std::nullopt},
      {line({"--audio-transform", "--input", "a", "--output", "b", "--codec", "aac", "--mdoe", "smart"}), "--mdoe"},
      {line({"--audio-transform", "--input", "a", "--output", "b", "--Codec", "aac"}), "--Codec"},
      {line({"--play-audio", "--input", "a", "--start-us", "0", "--volume", "5"}), "--volume"},
      {line({"--sync-step", "--g", "1", "--b", "2", "--c", "3", "--d", "4", "--e", "5", "--f", "6", "--a", "7"}),
       std::nullopt},
      {line({"--sync-step", "--a", "1", "--b", "2", "--c", "3", "--d", "4", "--e", "5", "--f", "6", "--h", "7"}),
       "--h"},
      {line({"--edit-metadata", "--input", "a", "--output", "b", "--metadata", "k", "v", "--metdata", "k", "v"}),
       "--metdata"},
      {line({"--export-range", "--input", "a", "--output", "b", "--first-frame", "1", "--end-frame", "2"}),
       std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Each of these lines has to match, even with a misspelt name: matching these forms looks at
    // the fixed options and the number of words, and option_outside_mode checks the later names
    // afterwards.
    const ModeSpec& mode = *std::get<const ModeSpec*>(match_mode(test_table(), cases[i].args));
    EXPECT_EQ(option_outside_mode(mode, cases[i].args), cases[i].outside) << "case " << i;
  }
  // The numbers in brackets follow from the table: 8 words less the program, the mode and two
  // pairs leave 2, so at least 1 pair; the 5 of --play-audio is its limit of further pairs. Where
  // the entry lists the accepted words, they are shown in place of V.
  const std::pair<std::string_view, std::string> usages[] = {
      {"--export-range", "--export-range --input V --output V --first-frame V --end-frame V"},
      {"--preview-shared", "--preview-shared --input V --frame V --mapping V [--pts V]"},
      {"--audio-transform", "--audio-transform --input V --output V [--codec V] [--gain-db V] (at least 1 of these)"},
      {"--play-audio", "--play-audio --input V --start-us V [--gain-db V] [--end-us V] (at most 5 of these)"},
      {"--sync-step", "--sync-step {--a V --b V --c V --d V --e V --f V --g V} (every one, in any order)"},
      {"--edit-metadata", "--edit-metadata --input V --output V --metadata KEY V [--metadata KEY V ...]"},
      {"--navigation-info", "--navigation-info --input V [--index-decoder auto|software]"},
  };
  for (const auto& [word, usage] : usages) {
    const auto mode = std::find_if(test_table().begin(), test_table().end(),
                                   [&](const ModeSpec& entry) { return entry.word == word; });
    // Must stop the test here, because the next line dereferences the iterator.
    ASSERT_NE(mode, test_table().end());
    EXPECT_EQ(mode_usage(*mode), usage);
  }
}

// --help lists every built mode with its usage and names the reference; a
// misspelt name or a near miss names what matched nothing, with the usage.
TEST(Dispatch, HelpAndRefusalsNameTheOptions) {
  struct Case {
    Arguments args;
    int exit_code;
    std::string out;
    std::string err;
  };
  // Used as the expected output of --help, so the loop only shows that --help prints this text;
  // what it says is checked after the loop.
  const std::string help = worker_help(test_table());
  // --help counts only when it stands alone: with further words it is an unknown mode and gives
  // the bootstrap line. The refusals print nothing to stdout, and their usage line is the refused
  // mode's own.
  const Case cases[] = {
      {line({"--help"}), 0, help, ""},
      {line({"--help", "--input", "a"}), 0, "Veltranium worker bootstrap (M4)\n", ""},
      {line({"--audio-transform", "--input", "a", "--output", "b", "--mdoe", "smart"}), 2, "",
       "veltrane-worker: --mdoe is no option of --audio-transform; usage (veltrane-worker --help lists every mode):\n"
       "  --audio-transform --input V --output V [--codec V] [--gain-db V] (at least 1 of these)\n"},
      {line({"--navigation-info", "--input", "a", "--index-decoder", "hardware"}), 2, "",
       "veltrane-worker: --index-decoder \"hardware\" is not a word it takes; usage:\n"
       "  --navigation-info --input V [--index-decoder auto|software]\n"},
      {line({"--control-server", "--pipe", "p", "--other", "3"}), 2, "",
       "veltrane-worker: --other is no option of --control-server; usage:\n"
       "  --control-server --pipe V [--requests V]\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Index 1 is the mode's word, as index 0 holds the program's name.
    EXPECT_EQ(run_worker(test_table(), c.args), c.exit_code) << c.args[1];
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.args[1];
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.args[1];
  }
  EXPECT_NE(help.find("docs/reference.md"), std::string::npos);
  // An entry without a handler must not be offered to the user. The two spaces and the newline
  // make the search cover a whole line; without the newline, --throws would also be found at the
  // start of --throws-other.
  for (const ModeSpec& mode : test_table()) {
    if (mode.handler == nullptr) {
      EXPECT_EQ(help.find("  " + std::string(mode.word) + "\n"), std::string::npos) << mode.word;
    } else {
      EXPECT_NE(help.find("  " + mode_usage(mode) + "\n"), std::string::npos) << mode.word;
    }
  }
}
