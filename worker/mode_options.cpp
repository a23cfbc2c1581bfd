#include "worker/mode_options.h"

#include <stdexcept>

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

const std::string& ModeOptions::text(std::string_view name) const {
  for (const Pair& pair : pairs_) {
    if (pair.name == name) return pair.value;
  }
  throw std::logic_error("option " + std::string(name) + " is missing");
}

std::filesystem::path ModeOptions::path(std::string_view name) const { return std::filesystem::path(text(name)); }

std::uint64_t ModeOptions::count(std::string_view name) const { return core::checked_stoull(text(name)); }

std::optional<std::string> ModeOptions::find(std::string_view name) const {
  if (!has(name)) return std::nullopt;
  return text(name);
}

}  // namespace veltrane::worker
