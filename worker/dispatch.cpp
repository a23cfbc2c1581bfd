#include "worker/dispatch.h"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <exception>

namespace veltrane::worker {

bool verify_completed_output = true;

namespace {

bool fixed_names_match(const ModeSpec& mode, const Arguments& args) {
  for (std::size_t i = 0; i < mode.fixed.size(); ++i) {
    const std::size_t position = 2 + 2 * i;
    if (position >= args.size() || args[position] != mode.fixed[i]) return false;
  }
  return true;
}

bool count_accepted(const ModeSpec& mode, std::size_t count) {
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
  return false;
}

void write_line(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
}

std::size_t count_of(const std::vector<std::string_view>& fixed) { return 2 + 2 * fixed.size(); }

}  // namespace

ModeSpec exact_mode(std::string_view word, std::vector<std::string_view> fixed, ModeHandler handler) {
  ModeSpec mode;
  mode.word = word;
  mode.form = ArgumentForm::exact;
  mode.count = count_of(fixed);
  mode.fixed = std::move(fixed);
  mode.handler = handler;
  return mode;
}

ModeSpec optional_tail_mode(std::string_view word, std::vector<std::string_view> fixed, std::string_view tail_name,
                            ModeHandler handler, std::vector<std::string_view> tail_values,
                            bool tail_name_mismatch_is_invalid) {
  ModeSpec mode = exact_mode(word, std::move(fixed), handler);
  mode.form = ArgumentForm::optional_tail;
  mode.tail_name = tail_name;
  mode.tail_values = std::move(tail_values);
  mode.tail_name_mismatch_is_invalid = tail_name_mismatch_is_invalid;
  return mode;
}

ModeSpec open_pairs_mode(std::string_view word, std::vector<std::string_view> fixed, std::size_t smallest_count,
                         ModeHandler handler) {
  ModeSpec mode = exact_mode(word, std::move(fixed), handler);
  mode.form = ArgumentForm::open_pairs;
  mode.count = smallest_count;
  return mode;
}

ModeSpec bounded_pairs_mode(std::string_view word, std::vector<std::string_view> fixed, std::size_t max_pairs,
                            ModeHandler handler) {
  ModeSpec mode = exact_mode(word, std::move(fixed), handler);
  mode.form = ArgumentForm::bounded_pairs;
  mode.max_pairs = max_pairs;
  return mode;
}

ModeSpec any_order_mode(std::string_view word, std::size_t count, ModeHandler handler) {
  ModeSpec mode = exact_mode(word, {}, handler);
  mode.form = ArgumentForm::any_order;
  mode.count = count;
  return mode;
}

ModeSpec triples_mode(std::string_view word, std::vector<std::string_view> fixed, ModeHandler handler) {
  ModeSpec mode = exact_mode(word, std::move(fixed), handler);
  mode.form = ArgumentForm::triples;
  return mode;
}

MatchResult match_mode(std::span<const ModeSpec> table, const Arguments& args) {
  if (args.size() < 2) return NoMode{};
  for (const ModeSpec& mode : table) {
    if (mode.handler == nullptr || args[1] != mode.word) continue;
    if (!count_accepted(mode, args.size()) || !fixed_names_match(mode, args)) continue;
    if (mode.form == ArgumentForm::optional_tail && args.size() == mode.count + 2) {
      if (args[mode.count] != mode.tail_name) {
        if (mode.tail_name_mismatch_is_invalid) return NearMiss{};
        continue;
      }
      if (!mode.tail_values.empty()) {
        bool known = false;
        for (auto value : mode.tail_values) known = known || args[mode.count + 1] == value;
        if (!known) return NearMiss{};
      }
    }
    return &mode;
  }
  return NoMode{};
}

ModeOptions options_of(const ModeSpec& mode, const Arguments& args) {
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
  if (!args.empty()) result.remaining.push_back(args[0]);
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--verify-output") {
      result.remaining.push_back(args[i]);
      continue;
    }
    if (result.value || i + 1 >= args.size()) return std::nullopt;
    const std::string& word = args[i + 1];
    if (word == "true") {
      result.value = true;
    } else if (word == "false") {
      result.value = false;
    } else {
      return std::nullopt;
    }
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
  if (verify->value) verify_completed_output = *verify->value;
  const Arguments& args = verify->remaining;

  std::setlocale(LC_ALL, "C.UTF-8");
  std::setlocale(LC_NUMERIC, "C");

  try {
    const MatchResult match = match_mode(table, args);
    if (std::holds_alternative<NearMiss>(match)) return 2;
    if (std::holds_alternative<NoMode>(match)) {
      write_line(stdout, bootstrap_line);
      return 0;
    }
    const ModeSpec& mode = *std::get<const ModeSpec*>(match);
    return mode.handler(options_of(mode, args));
  } catch (const std::exception& error) {
    std::fputs("veltrane-worker: invalid request: ", stderr);
    write_line(stderr, error.what());
    return 2;
  } catch (...) {
    write_line(stderr, "veltrane-worker: invalid request");
    return 2;
  }
}

}  // namespace veltrane::worker
