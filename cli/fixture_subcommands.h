#pragma once
// The synthetic-media subcommands over the fixture writers of this folder.

#include "cli/dispatch.h"

namespace veltrane::cli {

int run_make_performance_fixture(const Arguments& args);
int run_make_ad_fixture(const Arguments& args);
int run_make_boundary_fixture(const Arguments& args);
int run_make_dolby_e_fixture(const Arguments& args);
int run_make_multitrack_fixture(const Arguments& args);
int run_make_dvd_subtitle_fixture(const Arguments& args);
int run_extract_hevc(const Arguments& args);

}  // namespace veltrane::cli
