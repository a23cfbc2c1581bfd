/*
 * Looks options up by name in the matched pairs, in command-line terms a linear search where the
 * first occurrence wins. The path and count readers go through text, so a missing name throws
 * there.
 */
#include "worker/mode_options.h"

#include <stdexcept>
#include <string>

#include "core/strict_numbers.h"

namespace veltrane::worker {

ModeOptions::ModeOptions(std::vector<Pair> pairs, std::vector<Triple> triples)
    : pairs_(std::move(pairs)), triples_(std::move(triples)) {}

bool ModeOptions::has(std::string_view name) const {
  for (const Pair& pair : pairs_) {
    if (pair.name == name) return true;
  }
  return false;
}

// The reference points into pairs_ and is valid only while this object lives; find returns a copy
// instead.
const std::string& ModeOptions::text(std::string_view name) const {
  for (const Pair& pair : pairs_) {
    if (pair.name == name) return pair.value;
  }
  throw std::logic_error("option " + std::string(name) + " is missing");
}

std::filesystem::path ModeOptions::path(std::string_view name) const { return std::filesystem::path(text(name)); }

// A malformed number names its option and the text given, beside the parser's words.
std::uint64_t ModeOptions::count(std::string_view name) const {
  const std::string& value = text(name);
  const auto named = [&](const std::exception& error) {
    // Quotes at most 40 characters: a value of 45 shows its first 40 and then "...".
    return std::string(name) + " \"" + value.substr(0, 40) + (value.size() > 40 ? "...\": " : "\": ") + error.what();
  };
  try {
    return core::checked_stoull(value);
  } catch (const std::out_of_range& error) {
    // Rethrown as the same type, so a caller can still tell an out-of-range number from a
    // malformed one.
    throw std::out_of_range(named(error));
  } catch (const std::invalid_argument& error) {
    throw std::invalid_argument(named(error));
  }
}

std::optional<std::string> ModeOptions::find(std::string_view name) const {
  if (!has(name)) return std::nullopt;
  return text(name);
}

}  // namespace veltrane::worker
