#pragma once
// Reads the command tables of README.md: one row per mode or subcommand, its
// word in the first cell and its options in the third, fixed options in order
// and optional ones inside "[ ]".

#include <string>
#include <string_view>
#include <vector>

namespace veltrane::test {

struct ReadmeCommandRow {
  std::string word;
  std::vector<std::string> fixed;     // backticked names outside brackets, in order
  std::vector<std::string> optional;  // backticked names inside brackets
};

// The rows of the first table after the heading line `heading` ("## ...").
// Rows whose first cell is not one backticked word are left out.
std::vector<ReadmeCommandRow> read_command_table(std::string_view readme, std::string_view heading);

// A command as its dispatch table defines it.
struct DispatchedCommand {
  std::string word;
  std::vector<std::string> fixed;     // the shortest shape's fixed names
  std::vector<std::string> optional;  // names every row must list as optional
};

// Every disagreement between the table rows and the dispatched commands, one
// sentence each: a command without a row, a row for no command, a row listed
// twice, fixed names that differ, an optional name missing.
std::vector<std::string> command_table_mismatches(const std::vector<ReadmeCommandRow>& rows,
                                                  const std::vector<DispatchedCommand>& commands);

// The README of this source tree.
std::string read_source_readme();

}  // namespace veltrane::test
