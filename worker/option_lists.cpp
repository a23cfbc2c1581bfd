/*
 * Turns option values into numbers, frame ranges, switches and transport stream settings. The list
 * parsers append to the caller's vector and throw on a malformed piece. The transport stream
 * options are driven by four tables that pair an option word with a field, one table for each
 * value type; both the parser and the word listing read them. Range checks are separate calls, to
 * be made after parsing.
 */
#include "worker/option_lists.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "core/comma_pieces.h"
#include "core/strict_numbers.h"
#include "media/range/range_export.h"

namespace veltrane::worker {

void append_unsigned_list(std::string_view value, std::vector<std::uint64_t>& list) {
  core::for_each_comma_piece(value, [&](std::string_view piece) {
    // Numbers before a malformed piece stay in the list when the parser throws.
    list.push_back(core::checked_stoull(piece));
    return true;
  });
}

void append_cut_list(std::string_view value, std::vector<media::exporting::FrameRange>& ranges) {
  core::for_each_comma_piece(value, [&](std::string_view piece) {
    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos) throw std::invalid_argument("cut range expected");
    // "100:250,400:500" appends the ranges (100, 250) and (400, 500). Their bounds are not
    // compared here; refuse_empty_cuts does that as a separate step.
    ranges.emplace_back(core::checked_stoull(piece.substr(0, colon)), core::checked_stoull(piece.substr(colon + 1)));
    return true;
  });
}

void refuse_empty_cuts(const std::vector<media::exporting::FrameRange>& ranges) {
  for (const auto& [first, end] : ranges) {
    if (const auto refusal = media::range::empty_frame_range_refusal(first, end, "cut")) {
      throw std::invalid_argument(*refusal);
    }
  }
}

// Strict, unlike ts_switch: "1" or "True" throws here.
bool parse_switch(std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  throw std::invalid_argument("true or false expected");
}

namespace {

// Never throws: every word except "1" and "true", even a misspelt one, means off.
bool ts_switch(std::string_view value) { return value == "1" || value == "true"; }

}  // namespace

namespace {

using TsOptions = media::convert::MpegTsMuxOptions;

// A row added to one of these tables is parsed and listed without further code, as long as its
// field has the table's type.
constexpr std::pair<std::string_view, std::int32_t TsOptions::*> ts_integers[] = {
    {"--ts-transport-stream-id", &TsOptions::transport_stream_id},
    {"--ts-original-network-id", &TsOptions::original_network_id},
    {"--ts-service-id", &TsOptions::service_id},
    {"--ts-pmt-start-pid", &TsOptions::pmt_start_pid},
    {"--ts-start-pid", &TsOptions::start_pid},
    {"--ts-mux-rate", &TsOptions::mux_rate},
    {"--ts-pcr-period-ms", &TsOptions::pcr_period_ms},
};
constexpr std::pair<std::string_view, double TsOptions::*> ts_periods[] = {
    {"--ts-pat-period", &TsOptions::pat_period},
    {"--ts-sdt-period", &TsOptions::sdt_period},
};
constexpr std::pair<std::string_view, bool TsOptions::*> ts_switches[] = {
    {"--ts-m2ts-mode", &TsOptions::m2ts_mode},
    {"--ts-resend-headers", &TsOptions::resend_headers},
    {"--ts-system-b", &TsOptions::system_b},
    {"--ts-emit-nit", &TsOptions::emit_nit},
};
constexpr std::pair<std::string_view, std::string TsOptions::*> ts_texts[] = {
    {"--ts-service-name", &TsOptions::service_name},
    {"--ts-service-provider", &TsOptions::service_provider},
};

}  // namespace

std::vector<TransportStreamWord> transport_stream_words() {
  std::vector<TransportStreamWord> words;
  for (const auto& entry : ts_integers) words.push_back({entry.first, "an integer"});
  for (const auto& entry : ts_periods) words.push_back({entry.first, "seconds, a decimal number"});
  for (const auto& entry : ts_switches) words.push_back({entry.first, "a word (1 or true: on)"});
  for (const auto& entry : ts_texts) words.push_back({entry.first, "any text"});
  return words;
}

// Returns true once the value is stored and false for a name in none of the tables, which leaves
// the options untouched.
bool parse_transport_stream_option(std::string_view name, const char* value,
                                   media::convert::MpegTsMuxOptions& options) {
  // A null value is read as empty text, which turns a switch off and clears a text field.
  const std::string_view text = value != nullptr ? value : "";
  for (const auto& [word, field] : ts_integers) {
    if (name != word) continue;
    options.*field = core::checked_int(text);
    return true;
  }
  for (const auto& [word, field] : ts_periods) {
    if (name != word) continue;
    options.*field = core::checked_double(text);
    return true;
  }
  for (const auto& [word, field] : ts_switches) {
    if (name != word) continue;
    options.*field = ts_switch(text);
    return true;
  }
  for (const auto& [word, field] : ts_texts) {
    if (name != word) continue;
    options.*field = text;
    return true;
  }
  return false;
}

bool transport_stream_options_valid(const media::convert::MpegTsMuxOptions& options) {
  // Both ends are included: 32 and 8190 pass, 31 and 8191 do not. In MPEG-TS, 8191 is the PID of
  // null packets.
  const auto pid_in_range = [](std::int32_t pid) { return pid >= 32 && pid <= 8190; };
  return pid_in_range(options.pmt_start_pid) && pid_in_range(options.start_pid) && options.mux_rate >= 0;
}

}  // namespace veltrane::worker
