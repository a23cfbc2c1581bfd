#pragma once
// veltrane-cli's subcommand table: only subcommands whose services are built.

#include <span>

#include "cli/dispatch.h"

namespace veltrane::cli {

std::span<const Subcommand> cli_subcommands();

}  // namespace veltrane::cli
