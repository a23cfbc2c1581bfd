#pragma once
// The frame of veltrane-cli's main: the subcommand table and its matcher, the
// usage texts, the no-match line, locale, the outer handler and exit codes.
//
// A subcommand is one row of the table (cli/subcommands.cpp) and one handler
// `int run_x(const Arguments& args)` in a file of its own; the handler gets
// the whole argument list (program name first) and returns the exit code; a
// plain `--input P` report takes the shared form of cli/input_report_subcommand.h.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::cli {

using Arguments = std::vector<std::string>;  // program name, subcommand word, options
using SubcommandHandler = int (*)(const Arguments& args);

enum class Shape {
  exact,     // exactly 2 + 2 * fixed words; nothing may follow
  at_least,  // the fixed words, then whatever the handler scans itself
  any,       // the word alone decides, with any number of arguments
  counted,   // exactly `count` arguments, no fixed words; the handler reads them all
};

struct Subcommand {
  std::string_view word;
  Shape shape = Shape::exact;
  std::vector<std::string_view> fixed;  // option words at positions 2, 4, ...
  SubcommandHandler handler = nullptr;
  // Printed on standard error (exit 2) when the word is given in a shape that
  // matches nothing; without one that is the no-match line.
  std::string_view usage;
  std::size_t count = 0;  // Shape::counted: the whole argument count, program name included
  // What the handler reads beyond the fixed words, as the help shows each
  // ("--name V", or a word standing alone): optional ones of the at-least
  // and any shapes, every one of the counted shape.
  std::vector<std::string_view> optional;
};

Subcommand exact_subcommand(std::string_view word, std::vector<std::string_view> fixed, SubcommandHandler handler,
                            std::string_view usage = {});
Subcommand open_subcommand(std::string_view word, std::vector<std::string_view> fixed, SubcommandHandler handler,
                           std::string_view usage = {}, std::vector<std::string_view> optional = {});
Subcommand any_subcommand(std::string_view word, SubcommandHandler handler,
                          std::vector<std::string_view> optional = {});
Subcommand counted_subcommand(std::string_view word, std::size_t count, SubcommandHandler handler,
                              std::string_view usage, std::vector<std::string_view> optional);

// `--help`: every subcommand of `table` with its options in the order they
// must be given, and where the reference is.
std::string cli_help(std::span<const Subcommand> table);

// What a command line asks for: a subcommand to run, a usage text to print,
// or (neither) the no-match line.
struct Decision {
  const Subcommand* subcommand = nullptr;
  std::string_view usage;
};

Decision decide_subcommand(std::span<const Subcommand> table, const Arguments& args);

inline constexpr std::string_view bootstrap_line = "Veltranium CLI bootstrap (M2)";

// Locale, dispatch and the outer handler; returns the exit code.
int run_cli(std::span<const Subcommand> table, const Arguments& args);

// Sliding scan: the value after the last `word` among positions `from` to
// args.size() - 2; other words are skipped, a word in the last position has no value.
std::optional<std::string> last_option_value(const Arguments& args, std::size_t from, std::string_view word);

// `text` and a line feed on standard output or standard error.
void print_line(std::string_view text);
void print_error_line(std::string_view text);

}  // namespace veltrane::cli
