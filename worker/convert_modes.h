#pragma once
// Modes that convert containers: streams copied into the container the
// output's extension names (with their metadata edited), and title clips made to match a recording.

#include <string>

#include "worker/line_cause.h"
#include "worker/mode_options.h"

namespace veltrane::worker {

// Prints SCHEMA's "started" line (SCHEMA is the line's text up to the event's
// value).
void print_started_line(const char* schema);

// Prints REPORT in SCHEMA's "completed" line with PASSED or FAILED VALIDATION,
// the cause of a failure beside the status, and the completion fields of
// OUTPUT; 0 when it passed, else 5.
int print_completed_line(const char* schema, const std::string& output, bool passed, const std::string& report,
                         const LineCause& cause = {});

// The started line, then `write` (returning a report with `passed()` and a
// `to_json` writer), then the completed line holding its report.
template <typename Write>
int print_started_and_completed(const char* schema, const std::string& output, const Write& write) {
  print_started_line(schema);
  const auto report = write();
  return print_completed_line(schema, output, report.passed(), to_json(report), line_cause(report));
}

// --multiplex: the streams of the '|'-separated --inputs (empty pieces
// skipped; fewer than two: exit 2, nothing printed) into --output.
int run_multiplex(const ModeOptions& options);

// --remux-media: --input copied into the container --output's extension
// names, audited when output verification is on; the report with its
// completion fields, exit 0 or 5.
int run_remux_media(const ModeOptions& options);

// --edit-metadata: the same with the `--metadata KEY VALUE` triples as
// container metadata (an empty value removes the key), always audited. A
// triple of another name or with an empty key: exit 2, nothing printed.
int run_edit_metadata(const ModeOptions& options);

// --create-title: a title clip of the --bgra picture matching --reference;
// the report alone, exit 0 when it passed, else 5. Malformed numbers reach
// the outer handler (exit 2).
int run_create_title(const ModeOptions& options);

}  // namespace veltrane::worker
