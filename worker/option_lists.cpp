#include "worker/option_lists.h"

#include <stdexcept>

#include "core/comma_pieces.h"
#include "core/strict_numbers.h"

namespace veltrane::worker {

void append_unsigned_list(std::string_view value, std::vector<std::uint64_t>& list) {
  core::for_each_comma_piece(value, [&](std::string_view piece) {
    list.push_back(core::checked_stoull(piece));
    return true;
  });
}

void append_cut_list(std::string_view value, std::vector<media::FrameRange>& ranges) {
  core::for_each_comma_piece(value, [&](std::string_view piece) {
    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos) throw std::invalid_argument("cut range expected");
    ranges.emplace_back(core::checked_stoull(piece.substr(0, colon)), core::checked_stoull(piece.substr(colon + 1)));
    return true;
  });
}

bool parse_switch(std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  throw std::invalid_argument("true or false expected");
}

}  // namespace veltrane::worker
