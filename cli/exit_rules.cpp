#include "cli/exit_rules.h"

#include "cli/dispatch.h"

namespace veltrane::cli {

namespace {

bool holds_error(std::string_view result) { return result.find("\"error\"") != std::string_view::npos; }

bool holds_passed(std::string_view result) { return result.find("\"status\":\"PASSED\"") != std::string_view::npos; }

int print_then(std::string_view result, int code) {
  print_line(result);
  return code;
}

}  // namespace

int print_with_error_rule(std::string_view result) { return print_then(result, holds_error(result) ? 4 : 0); }

int print_with_passed_rule(std::string_view result) { return print_then(result, holds_passed(result) ? 0 : 5); }

int print_with_passed_or_4_rule(std::string_view result) { return print_then(result, holds_passed(result) ? 0 : 4); }

int print_with_error_or_5_rule(std::string_view result) { return print_then(result, holds_error(result) ? 5 : 0); }

}  // namespace veltrane::cli
