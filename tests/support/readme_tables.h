#pragma once
// Reads the command tables of docs/reference.md: one row per mode or subcommand, its
// word in the first cell, its options in the third (fixed options in order,
// optional ones inside "[ ]", with "at least one" or "at least two" when a
// number of them is required; options every one of which is required in any
// order inside "{ }"), the schemas it prints as quoted names in the fourth and,
// in the worker's table, its exit codes in the fifth.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::test {

struct ReadmeCommandRow {
  std::string word;
  std::vector<std::string> fixed;      // backticked names outside brackets, in order
  std::vector<std::string> optional;   // backticked names inside "[ ]"
  std::vector<std::string> any_order;  // backticked names inside "{ }"
  std::size_t least_optional = 0;      // "at least N" optional pairs
  std::vector<std::string> prints;     // quoted names of the fourth cell
  std::vector<int> exits;              // exit codes of the fifth cell, when it has one
};

// The rows of the first table after the heading line `heading` ("## ...").
// Rows whose first cell is not one backticked word are left out.
std::vector<ReadmeCommandRow> read_command_table(std::string_view readme, std::string_view heading);

// A command as its dispatch table defines it.
struct DispatchedCommand {
  std::string word;
  std::vector<std::string> fixed;     // the shortest shape's fixed names
  std::vector<std::string> optional;  // names every row must list as optional
  std::size_t any_order_pairs = 0;    // pairs taken by name in any order, all required
  std::size_t least_optional = 0;     // optional pairs the shortest shape requires
};

// Every disagreement between the table rows and the dispatched commands, one
// sentence each: a command without a row, a row for no command, a row listed
// twice, fixed names that differ, an optional name missing, a required number
// of options not stated.
std::vector<std::string> command_table_mismatches(const std::vector<ReadmeCommandRow>& rows,
                                                  const std::vector<DispatchedCommand>& commands);

// What one run of a program shows against its row: every schema a line of
// `standard_output` names first that the row does not list, and the exit code
// when the row lists codes and not this one. Lines that are not JSON objects
// (the bootstrap line, text reports) are not schemas.
std::vector<std::string> run_mismatches(const ReadmeCommandRow& row, std::string_view standard_output,
                                        int exit_code);

// The row of `word`, or null.
const ReadmeCommandRow* find_row(const std::vector<ReadmeCommandRow>& rows, std::string_view word);

// The reference (docs/reference.md) of this source tree.
std::string read_source_reference();

// The newcomer's guide (README.md) of this source tree.
std::string read_source_guide();

// The commands of the indented code blocks of the section under `heading`
// ("## ..."), continued lines joined and trailing "# ..." comments dropped,
// each split into its words.
std::vector<std::vector<std::string>> guide_commands(std::string_view guide, std::string_view heading);

}  // namespace veltrane::test
