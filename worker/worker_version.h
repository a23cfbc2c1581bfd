#pragma once
// The worker's version text, as reported to control clients and in the
// dependency versions of delivery results.

#include <string_view>

namespace veltrane::worker {

inline constexpr std::string_view worker_version = "1.0.34";

}  // namespace veltrane::worker
