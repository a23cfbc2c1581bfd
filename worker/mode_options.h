#pragma once
// The options of one matched command line, read by name. The matcher builds
// them from the mode table, so a handler never counts argument positions.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::worker {

class ModeOptions {
 public:
  struct Pair {
    std::string name;
    std::string value;
  };
  struct Triple {  // `--name KEY VALUE` of the triples form
    std::string name;
    std::string key;
    std::string value;
  };

  ModeOptions() = default;
  ModeOptions(std::vector<Pair> pairs, std::vector<Triple> triples);

  bool has(std::string_view name) const;

  // The value of `name` (its first occurrence); throws std::logic_error when the
  // line has no such option, which the table rules out for its fixed names.
  const std::string& text(std::string_view name) const;
  std::filesystem::path path(std::string_view name) const;
  // A strict unsigned number, with the strict parsers' messages.
  std::uint64_t count(std::string_view name) const;

  std::optional<std::string> find(std::string_view name) const;
  const std::vector<Pair>& pairs() const { return pairs_; }
  const std::vector<Triple>& triples() const { return triples_; }

 private:
  std::vector<Pair> pairs_;
  std::vector<Triple> triples_;
};

}  // namespace veltrane::worker
