#pragma once
// Reads a "hevc-access-unit-index-v2" text back into access units, one flat
// object at a time, so tests and fuzz checks compare lists rather than texts.
// Header-only: the fuzz targets include it without the test-support library.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "media/index/hevc_access_units.h"

namespace veltrane::test {

// The access units of `json`, or empty when the text is not the report's form
// (schema, keys, "index" counting from 0, nothing after the array).
inline std::optional<std::vector<media::index::HevcAccessUnit>> parse_hevc_access_units(std::string_view json) {
  constexpr std::string_view head = "{\"schema\":\"hevc-access-unit-index-v2\",\"input_bytes\":";
  constexpr std::string_view list = ",\"access_units\":[";
  if (json.substr(0, head.size()) != head) return std::nullopt;
  std::size_t at = json.find(list);
  if (at == std::string_view::npos) return std::nullopt;
  at += list.size();
  std::vector<media::index::HevcAccessUnit> units;
  const auto number = [](std::string_view object, const char* key) {
    const auto text = core::json_field(object, key);
    return text ? core::parse_unsigned<std::uint64_t>(*text) : std::nullopt;
  };
  const auto flag = [](std::string_view object, const char* key) -> std::optional<bool> {
    const auto text = core::json_field(object, key);
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
  };
  while (at < json.size() && json[at] == '{') {
    const std::size_t end = json.find('}', at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view object = json.substr(at, end + 1 - at);
    const auto index = number(object, "index");
    const auto first = number(object, "first_nal_offset");
    const auto last = number(object, "last_nal_end");
    const auto count = number(object, "nal_count");
    const auto random_access = flag(object, "random_access");
    const auto rpu = number(object, "rpu_count");
    const auto random_type = number(object, "random_access_nal_type");
    const auto closed = flag(object, "closed_random_access");
    const auto vcl = number(object, "vcl_nal_type");
    if (!index || *index != units.size() || !first || !last || !count || !random_access || !rpu || !random_type ||
        !closed || !vcl) {
      return std::nullopt;
    }
    units.push_back({*first, *last, *count, *random_access, *rpu, static_cast<std::uint32_t>(*random_type), *closed,
                     static_cast<std::uint32_t>(*vcl)});
    at = end + 1;
    if (at < json.size() && json[at] == ',' && ++at < json.size() && json[at] != '{') return std::nullopt;
  }
  if (json.substr(at) != "]}") return std::nullopt;
  return units;
}

}  // namespace veltrane::test
