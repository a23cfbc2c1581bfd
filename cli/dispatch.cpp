#include "cli/dispatch.h"

#include <clocale>
#include <cstdio>
#include <exception>
#include <string>

namespace veltrane::cli {

namespace {

std::size_t fixed_count(const Subcommand& subcommand) { return 2 + 2 * subcommand.fixed.size(); }

bool shape_matches(const Subcommand& subcommand, const Arguments& args) {
  switch (subcommand.shape) {
    case Shape::any:
      return true;
    case Shape::counted:
      return args.size() == subcommand.count;
    case Shape::exact:
      if (args.size() != fixed_count(subcommand)) return false;
      break;
    case Shape::at_least:
      if (args.size() < fixed_count(subcommand)) return false;
      break;
  }
  for (std::size_t i = 0; i < subcommand.fixed.size(); ++i) {
    if (args[2 + 2 * i] != subcommand.fixed[i]) return false;
  }
  return true;
}

void write_line(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
}

}  // namespace

Subcommand exact_subcommand(std::string_view word, std::vector<std::string_view> fixed, SubcommandHandler handler,
                            std::string_view usage) {
  return Subcommand{word, Shape::exact, std::move(fixed), handler, usage, 0, {}};
}

Subcommand open_subcommand(std::string_view word, std::vector<std::string_view> fixed, SubcommandHandler handler,
                           std::string_view usage, std::vector<std::string_view> optional) {
  return Subcommand{word, Shape::at_least, std::move(fixed), handler, usage, 0, std::move(optional)};
}

Subcommand any_subcommand(std::string_view word, SubcommandHandler handler, std::vector<std::string_view> optional) {
  return Subcommand{word, Shape::any, {}, handler, {}, 0, std::move(optional)};
}

Subcommand counted_subcommand(std::string_view word, std::size_t count, SubcommandHandler handler,
                              std::string_view usage, std::vector<std::string_view> optional) {
  return Subcommand{word, Shape::counted, {}, handler, usage, count, std::move(optional)};
}

std::string cli_help(std::span<const Subcommand> table) {
  std::string text =
      "usage: veltrane-cli SUBCOMMAND OPTION V ... (V is the option's value)\n"
      "Options go in the order shown: fixed ones first, then those in [ ] (in { }: every one, in any\n"
      "order). A subcommand given with options missing or extra prints its usage line on standard\n"
      "error and exits 2 where it has one, else the bootstrap line (exit 0). Every subcommand and\n"
      "what it prints: docs/reference.md\n\n";
  for (const Subcommand& subcommand : table) {
    std::string line = "  " + std::string(subcommand.word);
    for (const std::string_view name : subcommand.fixed) line += " " + std::string(name) + " V";
    const bool every = subcommand.shape == Shape::counted;
    for (std::size_t i = 0; i < subcommand.optional.size(); ++i) {
      const std::string piece(subcommand.optional[i]);
      if (!every) {
        line += " [" + piece + "]";
        continue;
      }
      line += std::string(i == 0 ? " {" : " ") + piece;
      if (i + 1 == subcommand.optional.size()) line += "} (every one, in any order)";
    }
    text += line + "\n";
  }
  return text;
}

Decision decide_subcommand(std::span<const Subcommand> table, const Arguments& args) {
  if (args.size() < 2) return {};
  std::string_view usage;
  for (const Subcommand& subcommand : table) {
    if (args[1] != subcommand.word) continue;
    if (shape_matches(subcommand, args)) return {&subcommand, {}};
    if (!subcommand.usage.empty()) usage = subcommand.usage;
  }
  return {nullptr, usage};
}

int run_cli(std::span<const Subcommand> table, const Arguments& args) {
  // UTF-8 text, '.' as the decimal separator whatever the user's locale.
  std::setlocale(LC_ALL, "C.UTF-8");
  std::setlocale(LC_NUMERIC, "C");
  try {
    if (args.size() == 2 && args[1] == "--help") {
      std::fputs(cli_help(table).c_str(), stdout);
      return 0;
    }
    const Decision decision = decide_subcommand(table, args);
    if (decision.subcommand != nullptr) return decision.subcommand->handler(args);
    if (!decision.usage.empty()) {
      print_error_line(decision.usage);
      return 2;
    }
    print_line(bootstrap_line);
    return 0;
  } catch (const std::exception& error) {
    std::fputs("veltrane-cli: invalid request: ", stderr);
    write_line(stderr, error.what());
    return 2;
  } catch (...) {
    write_line(stderr, "veltrane-cli: invalid request");
    return 2;
  }
}

std::optional<std::string> last_option_value(const Arguments& args, std::size_t from, std::string_view word) {
  std::optional<std::string> value;
  for (std::size_t k = from; k + 1 < args.size(); ++k) {
    if (args[k] == word) value = args[k + 1];
  }
  return value;
}

void print_line(std::string_view text) { write_line(stdout, text); }

void print_error_line(std::string_view text) { write_line(stderr, text); }

}  // namespace veltrane::cli
