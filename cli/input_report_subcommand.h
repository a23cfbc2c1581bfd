#pragma once
// The common pass-through form: `<word> --input P` calls one engine report on
// P, prints it and turns it into the exit code by one of the exit rules. Such
// subcommands need no handler file of their own; an exception reaches the
// outer handler.

#include <string_view>

#include "cli/dispatch.h"

namespace veltrane::cli {

using ExitRule = int (*)(std::string_view result);

// `report` is called with the text after --input (argv[3]).
template <auto report, ExitRule rule>
int run_input_report(const Arguments& args) {
  return rule(report(args[3]));
}

}  // namespace veltrane::cli
