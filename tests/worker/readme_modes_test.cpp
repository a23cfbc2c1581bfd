// The README's worker mode table against the mode table the worker dispatches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/readme_tables.h"
#include "worker/modes.h"

namespace {

using veltrane::test::DispatchedCommand;

std::vector<DispatchedCommand> dispatched_modes() {
  std::vector<DispatchedCommand> commands;
  for (const veltrane::worker::ModeSpec& mode : veltrane::worker::worker_modes()) {
    DispatchedCommand command{std::string(mode.word), {}, {}};
    for (std::string_view name : mode.fixed) command.fixed.emplace_back(name);
    if (!mode.tail_name.empty()) command.optional.emplace_back(mode.tail_name);
    const std::size_t pairs = (mode.count - 2) / 2;
    if (mode.form == veltrane::worker::ArgumentForm::any_order) command.any_order_pairs = pairs;
    if (mode.form == veltrane::worker::ArgumentForm::open_pairs) command.least_optional = pairs - mode.fixed.size();
    commands.push_back(std::move(command));
  }
  return commands;
}

const std::string heading = "## Worker modes";

}  // namespace

TEST(ReadmeModes, EveryModeHasOneRowWithItsOptions) {
  const auto rows = veltrane::test::read_command_table(veltrane::test::read_source_readme(), heading);
  for (const std::string& problem : veltrane::test::command_table_mismatches(rows, dispatched_modes())) {
    ADD_FAILURE() << problem;
  }
}

TEST(ReadmeModes, PlantedFaultsAreFound) {
  const std::string readme = veltrane::test::read_source_readme();
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    const char* problem;
  };
  const Case cases[] = {
      {"missing row", "| `--probe` |", "| probe |", "--probe has no row"},
      {"options out of order", "`--input` `--output` `--first-frame` `--end-frame` | \"worker-export-range-v1\"",
       "`--output` `--input` `--first-frame` `--end-frame` | \"worker-export-range-v1\"",
       "--export-range lists \"--output --input --first-frame --end-frame\""},
      {"optional tail left out", "`--output` [`--cancel-file`] | \"zavodovidod", "`--output` | \"zavodovidod",
       "--raz-recover does not list its optional --cancel-file"},
      {"row for no mode", "| `--probe` |", "| `--probe-all` |", "--probe-all is listed but not dispatched"},
      {"required options shown as optional", "{`--frame` `--frame-count` `--in` `--out` `--hold`}",
       "[`--frame` `--frame-count` `--in` `--out` `--hold`]",
       "--transport-step lists 0 options required in any order where it takes 5"},
      {"required number left out", "`--channels`] (at least one)", "`--channels`]",
       "--audio-transform says at least 0 optional"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string planted = readme;
    const std::size_t at = planted.find(c.from);
    ASSERT_NE(at, std::string::npos);
    planted.replace(at, c.from.size(), c.to);
    const auto problems = veltrane::test::command_table_mismatches(
        veltrane::test::read_command_table(planted, heading), dispatched_modes());
    bool found = false;
    for (const std::string& problem : problems) found = found || problem.rfind(c.problem, 0) == 0;
    EXPECT_TRUE(found) << c.problem;
  }
}

// What a run prints and how it ends are held against its row by every worker
// test's run; here the check itself on lines the row does not allow.
TEST(ReadmeModes, RunsOutsideTheirRowAreFound) {
  const auto rows = veltrane::test::read_command_table(veltrane::test::read_source_readme(), heading);
  const veltrane::test::ReadmeCommandRow* row = veltrane::test::find_row(rows, "--probe");
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(veltrane::test::run_mismatches(*row, "{\"schema\":\"probe-v1\",\"status\":\"PASSED\"}\n", 0).empty());
  EXPECT_TRUE(veltrane::test::run_mismatches(*row, "Veltranium worker bootstrap (M4)\n", 0).empty());
  const auto problems =
      veltrane::test::run_mismatches(*row, "{\"schema\":\"probe-v1\"}\n{\"schema\":\"probe-error-v1\"}\n", 4);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0], "--probe printed \"probe-error-v1\", which its README row does not name");
  EXPECT_EQ(problems[1], "--probe exited 4, which its README row does not list");
}
