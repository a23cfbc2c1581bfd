#include "worker/option_lists.h"

#include <stdexcept>

#include "worker/strict_numbers.h"

namespace veltrane::worker {

namespace {

// Calls `take` with each non-empty piece of `value` between commas.
template <typename Take>
void for_each_piece(std::string_view value, Take take) {
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    if (end > start) take(value.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

void append_unsigned_list(std::string_view value, std::vector<std::uint64_t>& list) {
  for_each_piece(value, [&](std::string_view piece) { list.push_back(checked_stoull(piece)); });
}

void append_cut_list(std::string_view value, std::vector<media::FrameRange>& ranges) {
  for_each_piece(value, [&](std::string_view piece) {
    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos) throw std::invalid_argument("cut range expected");
    ranges.emplace_back(checked_stoull(piece.substr(0, colon)), checked_stoull(piece.substr(colon + 1)));
  });
}

}  // namespace veltrane::worker
