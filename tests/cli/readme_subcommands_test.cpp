// The reference's subcommand table against the subcommands veltrane-cli dispatches.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/subcommands.h"
#include "tests/support/readme_tables.h"

namespace {

using veltrane::test::DispatchedCommand;

// A word with several exact shapes is one row: the shortest shape's names are
// fixed, the further names of the others optional.
std::vector<DispatchedCommand> dispatched_subcommands() {
  std::vector<DispatchedCommand> commands;
  for (const veltrane::cli::Subcommand& subcommand : veltrane::cli::cli_subcommands()) {
    std::vector<std::string> names(subcommand.fixed.begin(), subcommand.fixed.end());
    const auto same = std::find_if(commands.begin(), commands.end(),
                                   [&](const DispatchedCommand& c) { return c.word == subcommand.word; });
    // The first shape seen of a word opens its entry with all its names fixed; later shapes of the
    // same word adjust that entry.
    if (same == commands.end()) {
      commands.push_back({std::string(subcommand.word), names, {}});
      // A counted shape takes all its pairs, by name, in any order.
      if (subcommand.shape == veltrane::cli::Shape::counted) commands.back().any_order_pairs = (subcommand.count - 2) / 2;
      continue;
    }
    // Either reference may point into the entry itself: when the new shape is the shorter,
    // `longer` is the entry's present fixed list. With equal lengths the loop below adds nothing
    // and the fixed list stays as it was.
    std::vector<std::string>& shorter = names.size() < same->fixed.size() ? names : same->fixed;
    std::vector<std::string>& longer = names.size() < same->fixed.size() ? same->fixed : names;
    // Names are told apart by position, not by value. With shapes {a, b} and {a, b, c, d}, i runs
    // over 2 and 3, so c and d become optional, whichever shape came first.
    for (std::size_t i = shorter.size(); i < longer.size(); ++i) {
      if (std::find(same->optional.begin(), same->optional.end(), longer[i]) == same->optional.end()) {
        same->optional.push_back(longer[i]);
      }
    }
    // This has to follow the loop, since it may overwrite the list that `longer` still refers to.
    same->fixed = shorter;
  }
  return commands;
}

const std::string heading = "## veltrane-cli subcommands";

}  // namespace

TEST(ReadmeSubcommands, EverySubcommandHasOneRowWithItsOptions) {
  const auto rows = veltrane::test::read_command_table(veltrane::test::read_source_reference(), heading);
  for (const std::string& problem :
       veltrane::test::command_table_mismatches(rows, dispatched_subcommands())) {
    ADD_FAILURE() << problem;
  }
}

TEST(ReadmeSubcommands, AMissingRowIsFound) {
  std::string readme = veltrane::test::read_source_reference();
  const std::size_t at = readme.find("| `validate-boundary` |");
  ASSERT_NE(at, std::string::npos);
  // 23 is the length of the searched text with both backticks; the new text drops them, and the
  // row no longer counts for the command.
  readme.replace(at, 23, "| validate-boundary |");
  const auto problems = veltrane::test::command_table_mismatches(
      veltrane::test::read_command_table(readme, heading), dispatched_subcommands());
  EXPECT_NE(std::find(problems.begin(), problems.end(), "validate-boundary has no row"), problems.end());
}

TEST(ReadmeSubcommands, RequiredOptionsShownAsOptionalAreFound) {
  std::string readme = veltrane::test::read_source_reference();
  const std::string from = "{`--audio-pts` `--video-pts` `--tolerance` `--audio-num` `--audio-den` `--video-num` `--video-den`} | \"preview-sync-v1\"";
  const std::size_t at = readme.find(from);
  ASSERT_NE(at, std::string::npos);
  std::string to = from;
  // Swapping the brackets alone, at the same length, keeps the seven names in the row, so the
  // mismatch comes from how they are marked and not from a missing name.
  to.front() = '[';
  to[to.find('}')] = ']';
  readme.replace(at, from.size(), to);
  const auto problems = veltrane::test::command_table_mismatches(
      veltrane::test::read_command_table(readme, heading), dispatched_subcommands());
  EXPECT_NE(std::find(problems.begin(), problems.end(),
                      "sync lists 0 options required in any order where it takes 7"),
            problems.end());
}
