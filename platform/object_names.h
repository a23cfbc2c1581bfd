#pragma once
// Names that outside callers give to per-user kernel objects (sockets, shared
// memory). They are checked before any path or object name is formed, so no
// caller can steer a name into another folder or another user's objects.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::platform {

// 1 to `max_length` bytes, each a letter, a digit, '.', '_' or '-'.
bool is_object_name(std::string_view name, std::size_t max_length);

// "/veltranium-<uid>-<name>": the per-user form of a named object of the
// session namespace; empty when `name` is not an object name of at most
// `max_length` bytes.
std::optional<std::string> user_object_name(std::string_view name, std::size_t max_length);

}  // namespace veltrane::platform
