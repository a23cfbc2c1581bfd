#pragma once
// How a subcommand's printed result becomes its exit code: plain substring
// searches of the whole text, no JSON parsing. Each prints the text and a line
// feed on standard output first, so a failed operation still leaves its report.

#include <string_view>

namespace veltrane::cli {

int print_with_error_rule(std::string_view result);           // 4 when it holds "\"error\"", else 0
int print_with_passed_rule(std::string_view result);          // 0 when it holds "\"status\":\"PASSED\"", else 5
int print_with_passed_or_4_rule(std::string_view result);     // 0 when PASSED, else 4
int print_with_error_or_5_rule(std::string_view result);      // 5 when it holds "\"error\"", else 0

}  // namespace veltrane::cli
