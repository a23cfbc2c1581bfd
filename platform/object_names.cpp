/*
 * Checks a caller's short name against a fixed ASCII set and only then puts it behind a prefix
 * with the effective user id. A '/' is refused, so the leading slash stays the only one.
 */
#include "platform/object_names.h"

#include <unistd.h>

namespace veltrane::platform {

bool is_object_name(std::string_view name, std::size_t max_length) {
  if (name.empty() || name.size() > max_length) return false;
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::optional<std::string> user_object_name(std::string_view name, std::size_t max_length) {
  if (!is_object_name(name, max_length)) return std::nullopt;
  // With uid 1000 the name "job.1" becomes "/veltranium-1000-job.1".
  std::string object = "/veltranium-" + std::to_string(::geteuid()) + "-";
  object.append(name);
  return object;
}

}  // namespace veltrane::platform
