#pragma once
// How a caller reads the outcome of a report that may embed others: by its
// first "status" alone, so a nested report that passed never makes a failed
// outer one look passed.

#include <string_view>

namespace veltrane::media {

// True when the first `"status":"` of `report` is followed by PASSED (a
// "FAILED VALIDATION" status, or no status at all, gives false).
bool passed(std::string_view report);

}  // namespace veltrane::media
