#pragma once
// Modes that deliver a file into any container or as elementary streams: the
// demultiplex into raw stream files, and the whole-file, selected-stream and
// selected-range exports into the container the output's extension names.

#include "worker/mode_options.h"

namespace veltrane::worker {

// --demultiplex: --input split into elementary files named after --output;
// started and completed lines, exit 0 when the report passed, else 5.
int run_demultiplex(const ModeOptions& options);

// --export: the whole --input into --output's container; a started line in
// phase "prepare", the completed line with the export's phase and status
// (PASSED, FAILED VALIDATION or FAILED); exit 0 when it passed, else 5.
int run_export(const ModeOptions& options);

// --export-selected: the --streams of --input into --output. A malformed list
// exits 2 with nothing printed; else started and completed lines, exit 0 or 5.
int run_export_selected(const ModeOptions& options);

// --export-range-selected: the frames [--first-frame, --end-frame) of the
// --streams of --input, through a Matroska range stage beside --output, into
// --output's container; one completed line with both reports, exit 0 or 5.
// A malformed list exits 2 with nothing printed; malformed frame numbers
// reach the outer handler.
int run_export_range_selected(const ModeOptions& options);

}  // namespace veltrane::worker
