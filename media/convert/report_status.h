#pragma once
// How a caller reads the outcome of a report that may embed others: by its
// first "status" alone, so a nested report that passed never makes a failed
// outer one look passed.

#include <string_view>

namespace veltrane::media {

// A namespace of its own: media/transcode's hardware_benchmarks.h declares a
// `passed` with the same signature, and a program linking both libraries would
// otherwise hold two definitions of one function.
inline namespace report_status {

// True when the first `"status":"` of `report` is followed by PASSED (a
// "FAILED VALIDATION" status, or no status at all, gives false).
bool passed(std::string_view report);

}  // namespace report_status

}  // namespace veltrane::media
