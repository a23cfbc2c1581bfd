/*
 * Takes the process arguments through a fixed chain: strip the verification switch, set the
 * locale, match the rest against the mode table, refuse stray option names, then call the mode's
 * handler with its options by name. Counts include the program name and the mode word, so the
 * first option name stands at position 2 and its value at 3. match_mode settles the argument count
 * and the fixed names, and the later steps index into the arguments on the strength of that. Help
 * and error texts are built from the same ModeSpec entries, so they follow the table.
 */
#include "worker/dispatch.h"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <exception>
#include <string>

namespace veltrane::worker {

bool verify_completed_output = true;

namespace {

// Name i stands at 2 + 2i, its value right after it: two fixed names are looked for at 2 and 4.
// The bounds test matters because open_pairs_mode sets its count apart from the number of fixed
// names.
bool fixed_names_match(const ModeSpec& mode, const Arguments& args) {
  for (std::size_t i = 0; i < mode.fixed.size(); ++i) {
    const std::size_t position = 2 + 2 * i;
    if (position >= args.size() || args[position] != mode.fixed[i]) return false;
  }
  return true;
}

bool count_accepted(const ModeSpec& mode, std::size_t count) {
  // With n = 4, an optional tail accepts 4 or 6 words, bounded pairs with max_pairs 2 accept 4, 6
  // or 8, and triples accept 7, 10 and so on, but not 4.
  const std::size_t n = mode.count;
  switch (mode.form) {
    case ArgumentForm::exact:
    case ArgumentForm::any_order:
      return count == n;
    case ArgumentForm::optional_tail:
      return count == n || count == n + 2;
    case ArgumentForm::open_pairs:
      return count >= n && count % 2 == 0;
    case ArgumentForm::bounded_pairs:
      return count >= n && count <= n + 2 * mode.max_pairs && count % 2 == 0;
    case ArgumentForm::triples:
      return count > n && (count - n) % 3 == 0;
  }
  // Reached only by a value outside the enumeration, since each listed form returns above.
  return false;
}

void write_line(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
}

// Program name and mode word, then a name and a value per fixed option: two fixed names give 6.
std::size_t count_of(const std::vector<std::string_view>& fixed) { return 2 + 2 * fixed.size(); }

bool listed(const std::vector<std::string_view>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The help's lines are wrapped before this column, continued indented.
constexpr std::size_t help_width = 100;

// Never splits a piece. At column 90 a piece of 10 characters would end at 101, so it moves to a
// new line, where the indent of 7, a space and the piece leave the column at 18. The test against
// 8 keeps a very short mode word from being followed by a break at once.
void append_wrapped(std::string& text, std::size_t& column, std::string_view piece) {
  if (column + 1 + piece.size() > help_width && column > 8) {
    text += "\n       ";
    column = 7;
  }
  text += ' ';
  text += piece;
  column += 1 + piece.size();
}

// Without listed words the value is shown as V; with words "a" and "b" the piece ends in "a|b".
std::string usage_piece(std::string_view name, const std::vector<std::string_view>& words) {
  std::string piece(name);
  piece += ' ';
  if (words.empty()) return piece + 'V';
  for (std::size_t i = 0; i < words.size(); ++i) piece += std::string(i == 0 ? "" : "|") + std::string(words[i]);
  return piece;
}

}  // namespace

ModeSpec exact_mode(std::string_view word, std::vector<std::string_view> fixed, ModeHandler handler) {
  ModeSpec mode;
  mode.word = word;
  mode.form = ArgumentForm::exact;
  // Must come before the move below, after which fixed can no longer be relied on to hold its
  // names.
  mode.count = count_of(fixed);
  mode.fixed = std::move(fixed);
  mode.handler = handler;
  return mode;
}

ModeSpec optional_tail_mode(std::string_view word, std::vector<std::string_view> fixed, std::string_view tail_name,
                            ModeHandler handler, std::vector<std::string_view> tail_values,
                            bool tail_name_mismatch_is_invalid) {
  // The count stays that of the fixed names, which makes it the tail name's index as well: with
  // one fixed name the count is 4, the tail name is at 4 and its value at 5.
  ModeSpec mode = exact_mode(word, std::move(fixed), handler);
  mode.form = ArgumentForm::optional_tail;
  mode.tail_name = tail_name;
  mode.tail_values = std::move(tail_values);
  mode.tail_name_mismatch_is_invalid = tail_name_mismatch_is_invalid;
  return mode;
}

ModeSpec open_pairs_mode(std::string_view word, std::vector<std::string_view> fixed, std::size_t smallest_count,
                         ModeHandler handler, std::vector<std::string_view> optional) {
  ModeSpec mode = exact_mode(word, std::move(fixed), handler);
  mode.form = ArgumentForm::open_pairs;
  // Replaces the count taken from the fixed names: with one fixed name, 6 instead of 4 asks for at
  // least one further pair.
  mode.count = smallest_count;
  mode.optional = std::move(optional);
  return mode;
}

ModeSpec bounded_pairs_mode(std::string_view word, std::vector<std::string_view> fixed, std::size_t max_pairs,
                            ModeHandler handler, std::vector<std::string_view> optional) {
  ModeSpec mode = exact_mode(word, std::move(fixed), handler);
  mode.form = ArgumentForm::bounded_pairs;
  mode.max_pairs = max_pairs;
  mode.optional = std::move(optional);
  return mode;
}

ModeSpec any_order_mode(std::string_view word, std::size_t count, ModeHandler handler,
                        std::vector<std::string_view> names) {
  // With no fixed names, match_mode tests just the word and the count; the option names are left
  // to option_outside_mode.
  ModeSpec mode = exact_mode(word, {}, handler);
  mode.form = ArgumentForm::any_order;
  mode.count = count;
  mode.optional = std::move(names);
  return mode;
}

ModeSpec triples_mode(std::string_view word, std::vector<std::string_view> fixed, ModeHandler handler) {
  ModeSpec mode = exact_mode(word, std::move(fixed), handler);
  mode.form = ArgumentForm::triples;
  mode.optional = {"--metadata"};
  return mode;
}

// The first fitting entry wins, so table order matters when several entries share a word; count
// and fixed names tell those apart. An entry without a handler is passed over.
MatchResult match_mode(std::span<const ModeSpec> table, const Arguments& args) {
  if (args.size() < 2) return NoMode{};
  for (const ModeSpec& mode : table) {
    if (mode.handler == nullptr || args[1] != mode.word) continue;
    if (!count_accepted(mode, args.size()) || !fixed_names_match(mode, args)) continue;
    if (mode.form == ArgumentForm::optional_tail && args.size() == mode.count + 2) {
      if (args[mode.count] != mode.tail_name) {
        // Either the search ends here with a usage error, or later entries with the same word
        // still get their turn.
        if (mode.tail_name_mismatch_is_invalid) return NearMiss{&mode};
        continue;
      }
      // Once the tail name is right, a word outside a non-empty list ends the search; later
      // entries are not tried.
      if (!mode.tail_values.empty() && !listed(mode.tail_values, args[mode.count + 1])) return NearMiss{&mode};
    }
    return &mode;
  }
  return NoMode{};
}

std::optional<std::string> option_outside_mode(const ModeSpec& mode, const Arguments& args) {
  // first and step pick out the positions that hold names. With one fixed name, pairs are checked
  // at 4, 6, 8 and triples at 4, 7, 10.
  std::size_t first = 2 + 2 * mode.fixed.size();
  std::size_t step = 2;
  switch (mode.form) {
    case ArgumentForm::open_pairs:
    case ArgumentForm::bounded_pairs:
      break;
    case ArgumentForm::any_order:
      first = 2;
      break;
    case ArgumentForm::triples:
      first = mode.count;
      step = 3;
      break;
    // Nothing is left to check: match_mode has already compared the fixed names and the tail name.
    case ArgumentForm::exact:
    case ArgumentForm::optional_tail:
      return std::nullopt;
  }
  for (std::size_t i = first; i < args.size(); i += step) {
    if (!listed(mode.optional, args[i])) return args[i];
  }
  return std::nullopt;
}

std::string mode_usage(const ModeSpec& mode) {
  std::string text(mode.word);
  std::size_t column = text.size();
  for (const std::string_view name : mode.fixed) append_wrapped(text, column, usage_piece(name, {}));
  if (!mode.tail_name.empty()) {
    append_wrapped(text, column, "[" + usage_piece(mode.tail_name, mode.tail_values) + "]");
  }
  // The smallest number of pairs the mode accepts; the guard keeps the unsigned subtraction from
  // wrapping. A count of 8 means 3 pairs, so with one fixed name the text says "at least 2 of
  // these".
  const std::size_t pairs = mode.count > 2 ? (mode.count - 2) / 2 : 0;
  switch (mode.form) {
    case ArgumentForm::open_pairs:
    case ArgumentForm::bounded_pairs:
      for (const std::string_view name : mode.optional) append_wrapped(text, column, "[" + usage_piece(name, {}) + "]");
      if (mode.form == ArgumentForm::bounded_pairs) {
        append_wrapped(text, column, "(at most " + std::to_string(mode.max_pairs) + " of these)");
      } else if (pairs > mode.fixed.size()) {
        append_wrapped(text, column, "(at least " + std::to_string(pairs - mode.fixed.size()) + " of these)");
      }
      break;
    case ArgumentForm::any_order:
      // One pair of braces spans the whole list: the first piece opens it and the last closes it,
      // so a single name gets both.
      for (std::size_t i = 0; i < mode.optional.size(); ++i) {
        std::string piece = usage_piece(mode.optional[i], {});
        if (i == 0) piece.insert(0, "{");
        if (i + 1 == mode.optional.size()) piece += "} (every one, in any order)";
        append_wrapped(text, column, piece);
      }
      break;
    case ArgumentForm::triples:
      append_wrapped(text, column, "--metadata KEY V [--metadata KEY V ...]");
      break;
    case ArgumentForm::exact:
    case ArgumentForm::optional_tail:
      break;
  }
  return text;
}

std::string worker_help(std::span<const ModeSpec> table) {
  std::string text =
      "usage: veltrane-worker MODE OPTION V ... (one mode per run; V is the option's value)\n"
      "Options go in the order shown: fixed ones first, then those in [ ] in any order. A line that\n"
      "matches no mode prints the bootstrap line and exits 0. Every mode, value and output line:\n"
      "docs/reference.md\n\n";
  for (const ModeSpec& mode : table) {
    if (mode.handler == nullptr) continue;
    text += "  " + mode_usage(mode) + "\n";
  }
  return text;
}

ModeOptions options_of(const ModeSpec& mode, const Arguments& args) {
  // For triples the pairs stop at mode.count: with a count of 4 and 7 words, the pair is at 2 and
  // the triple at 4 to 6. The other forms read pairs to the end.
  const std::size_t pairs_end = mode.form == ArgumentForm::triples ? std::min(mode.count, args.size()) : args.size();
  std::vector<ModeOptions::Pair> pairs;
  for (std::size_t i = 2; i + 1 < pairs_end; i += 2) pairs.push_back({args[i], args[i + 1]});
  std::vector<ModeOptions::Triple> triples;
  if (mode.form == ArgumentForm::triples) {
    for (std::size_t i = pairs_end; i + 2 < args.size(); i += 3) triples.push_back({args[i], args[i + 1], args[i + 2]});
  }
  return ModeOptions(std::move(pairs), std::move(triples));
}

std::optional<VerifySwitch> remove_verify_output(const Arguments& args) {
  VerifySwitch result;
  // The program name is kept without being compared. The scan starts behind it, so the switch may
  // stand anywhere, even before the mode word.
  if (!args.empty()) result.remaining.push_back(args[0]);
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--verify-output") {
      result.remaining.push_back(args[i]);
      continue;
    }
    // The bounds test has to precede the read of the following word.
    if (result.value || i + 1 >= args.size()) return std::nullopt;
    const std::string& word = args[i + 1];
    if (word == "true") {
      result.value = true;
    } else if (word == "false") {
      result.value = false;
    } else {
      return std::nullopt;
    }
    // Steps over the value, so neither word of the pair reaches the mode matching.
    ++i;
  }
  return result;
}

int run_worker(std::span<const ModeSpec> table, const Arguments& process_arguments) {
  auto verify = remove_verify_output(process_arguments);
  if (!verify) {
    write_line(stderr, "--verify-output requires one true or false value");
    return 2;
  }
  // Without the switch the global keeps its default of true.
  if (verify->value) verify_completed_output = *verify->value;
  const Arguments& args = verify->remaining;

  std::setlocale(LC_ALL, "C.UTF-8");
  // Has to follow the LC_ALL call, which sets the numeric category too. The "C" numeric locale
  // keeps the point as decimal mark in the C library's number functions.
  std::setlocale(LC_NUMERIC, "C");

  // The handler runs inside this block, so an exception it lets out becomes exit code 2 with its
  // text on standard error.
  try {
    if (args.size() == 2 && args[1] == "--help") {
      std::fputs(worker_help(table).c_str(), stdout);
      return 0;
    }
    const MatchResult match = match_mode(table, args);
    if (const NearMiss* near = std::get_if<NearMiss>(&match)) {
      const ModeSpec& mode = *near->mode;
      // Both positions exist, because match_mode reports a near miss only for a line of mode.count
      // + 2 words. If the name is the expected one, the value was wrong; otherwise the name was.
      const std::string& given = args[mode.count];
      std::string message = "veltrane-worker: ";
      message += given == mode.tail_name ? given + " \"" + args[mode.count + 1] + "\" is not a word it takes"
                                         : given + " is no option of " + std::string(mode.word);
      write_line(stderr, message + "; usage:\n  " + mode_usage(mode));
      return 2;
    }
    if (std::holds_alternative<NoMode>(match)) {
      write_line(stdout, bootstrap_line);
      return 0;
    }
    const ModeSpec& mode = *std::get<const ModeSpec*>(match);
    // Checked after the match, so a stray name in a known mode gives a usage error instead of the
    // bootstrap line.
    if (const auto outside = option_outside_mode(mode, args)) {
      write_line(stderr, "veltrane-worker: " + *outside + " is no option of " + std::string(mode.word) +
                             "; usage (veltrane-worker --help lists every mode):\n  " + mode_usage(mode));
      return 2;
    }
    return mode.handler(options_of(mode, args));
  } catch (const std::exception& error) {
    std::fputs("veltrane-worker: invalid request: ", stderr);
    write_line(stderr, error.what());
    return 2;
  } catch (...) {
    // Something thrown that is not a std::exception has no text to print.
    write_line(stderr, "veltrane-worker: invalid request");
    return 2;
  }
}

}  // namespace veltrane::worker
