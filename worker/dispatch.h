#pragma once
// The frame of veltrane-worker's main: command line, the output-verification
// switch, locale, mode matching, the outer handler and exit codes.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "worker/mode_options.h"

namespace veltrane::worker {

// Process-wide output-verification switch: true unless `--verify-output false`.
extern bool verify_completed_output;

using Arguments = std::vector<std::string>;  // working list: program name, mode word, options
// A mode reads its options by name and returns the exit code.
using ModeHandler = int (*)(const ModeOptions& options);

enum class ArgumentForm {
  exact,           // count N
  optional_tail,   // N, or N + 2 with `tail_name` at position N
  open_pairs,      // every even count from N up
  bounded_pairs,   // every even count from N to N + 2k
  any_order,       // exactly N; pairs in any order, each read by its name
  triples,         // N + 3k, k >= 1
};

struct ModeSpec {
  std::string_view word;
  ArgumentForm form = ArgumentForm::exact;
  std::size_t count = 2;                        // N: smallest accepted count
  std::vector<std::string_view> fixed;          // option names at positions 2, 4, ...
  std::size_t max_pairs = 0;                    // k of bounded pairs
  std::string_view tail_name;                   // optional tail's name at position N
  std::vector<std::string_view> tail_values;    // accepted tail values (empty: any)
  bool tail_name_mismatch_is_invalid = false;   // a wrong tail name is a near miss (exit 2)
  // The names taken after the fixed ones (pairs of the open and bounded forms,
  // every pair of the any-order form, the triples' name): any other is refused
  // before the handler runs, and the help lists them.
  std::vector<std::string_view> optional;
  ModeHandler handler = nullptr;
};

// Builders for the table; N (the smallest count) follows from the fixed names
// except for open pairs, whose N may ask for more pairs than the fixed ones.
ModeSpec exact_mode(std::string_view word, std::vector<std::string_view> fixed, ModeHandler handler);
ModeSpec optional_tail_mode(std::string_view word, std::vector<std::string_view> fixed, std::string_view tail_name,
                            ModeHandler handler, std::vector<std::string_view> tail_values = {},
                            bool tail_name_mismatch_is_invalid = false);
ModeSpec open_pairs_mode(std::string_view word, std::vector<std::string_view> fixed, std::size_t smallest_count,
                         ModeHandler handler, std::vector<std::string_view> optional);
ModeSpec bounded_pairs_mode(std::string_view word, std::vector<std::string_view> fixed, std::size_t max_pairs,
                            ModeHandler handler, std::vector<std::string_view> optional);
ModeSpec any_order_mode(std::string_view word, std::size_t count, ModeHandler handler,
                        std::vector<std::string_view> names);
ModeSpec triples_mode(std::string_view word, std::vector<std::string_view> fixed, ModeHandler handler);

// What the matcher decided for a working argument list.
struct NoMode {};           // print the bootstrap line, exit 0
struct NearMiss {           // exit 2, the option and its words on standard error
  const ModeSpec* mode = nullptr;
};
using MatchResult = std::variant<NoMode, NearMiss, const ModeSpec*>;

MatchResult match_mode(std::span<const ModeSpec> table, const Arguments& args);

// The first name of a matched line that `mode` does not take after its fixed
// names (see ModeSpec::optional); none when every name is its own.
std::optional<std::string> option_outside_mode(const ModeSpec& mode, const Arguments& args);

// The mode word and its options in the order they must be given ("V" for a
// value): fixed names first, then "[--name V]" for those that may follow in
// any order, "{--name V ...}" for those all required in any order.
std::string mode_usage(const ModeSpec& mode);

// `--help`: every mode of `table` with its options, and where the reference is.
std::string worker_help(std::span<const ModeSpec> table);

// The named options of a line that `mode` matched: every name-value pair after
// the mode word, and for the triples form the triples after the fixed pairs.
ModeOptions options_of(const ModeSpec& mode, const Arguments& args);

// Removes every `--verify-output VALUE` pair. Empty result: the switch was
// repeated, had no value or a value other than "true"/"false".
struct VerifySwitch {
  Arguments remaining;
  std::optional<bool> value;
};
std::optional<VerifySwitch> remove_verify_output(const Arguments& args);

inline constexpr std::string_view bootstrap_line = "Veltranium worker bootstrap (M4)";

// Start-up and dispatch against `table`; returns the exit code.
int run_worker(std::span<const ModeSpec> table, const Arguments& process_arguments);

}  // namespace veltrane::worker
