#pragma once
// Shared pieces of the bench programs: the timed call, its error check and the
// values they print from the JSON text it returns.

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

namespace veltrane::bench {

// The text `build` returns and its wall time in seconds.
template <typename Build>
std::pair<std::string, double> timed(Build build) {
  const auto start = std::chrono::steady_clock::now();
  std::string text = build();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return {std::move(text), elapsed.count()};
}

// Prints a text that reports an "error" to standard error; true when it did.
inline bool report_error(const std::string& text) {
  if (text.find("\"error\"") == std::string::npos) return false;
  std::fprintf(stderr, "%s\n", text.c_str());
  return true;
}

// The bare value written after "KEY": up to the next ',' or '}'; "0" when the
// key is absent.
inline std::string bare_value(const std::string& text, const char* key) {
  const std::string pattern = std::string("\"") + key + "\":";
  const std::size_t at = text.find(pattern);
  if (at == std::string::npos) return "0";
  const std::size_t start = at + pattern.size();
  return text.substr(start, text.find_first_of(",}", start) - start);
}

}  // namespace veltrane::bench
