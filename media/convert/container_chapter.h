#pragma once
// One chapter written into an edited output: the edit export builds the list,
// ordered by start time; the container writers read it.

#include <cstdint>
#include <string>

namespace veltrane::media::convert {

struct ContainerChapter {
  std::int64_t start_us = 0;  // microseconds from the start of the output
  std::string title;          // UTF-8, may be empty

  bool operator==(const ContainerChapter&) const = default;
};

}  // namespace veltrane::media::convert
