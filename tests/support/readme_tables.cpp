/*
 * Turns Markdown command tables into rows and compares them with the dispatched commands and with
 * the output of a run. read_command_table splits each table line into cells and hands the later
 * cells to small parsers; the two mismatch functions take the resulting rows and return one
 * sentence per disagreement, so an empty list means agreement. guide_commands separately extracts
 * shell commands from an indented section of the guide.
 */
#include "tests/support/readme_tables.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace veltrane::test {
namespace {

// A cell needs a bar on both sides, so text after the last bar is dropped. Spaces stay: "| a | b
// |" gives " a " and " b ".
std::vector<std::string> split_cells(std::string_view line) {
  std::vector<std::string> cells;
  std::size_t start = 1;  // after the leading '|'
  while (start < line.size()) {
    const std::size_t bar = line.find('|', start);
    if (bar == std::string_view::npos) break;
    cells.emplace_back(line.substr(start, bar - start));
    start = bar + 1;
  }
  return cells;
}

// The backticked words of a cell, each marked as outside brackets, inside
// "[ ]" or inside "{ }", and the number an "at least" phrase asks for.
void read_options(std::string_view cell, ReadmeCommandRow& row) {
  // The depths tell where the scan stands: "`in` [`--fps`] {`--key`}" puts in under fixed, --fps
  // under optional and --key under any_order. Braces win over brackets when a name is inside both.
  int optional_depth = 0;
  int any_order_depth = 0;
  for (std::size_t i = 0; i < cell.size(); ++i) {
    if (cell[i] == '[') ++optional_depth;
    if (cell[i] == ']') --optional_depth;
    if (cell[i] == '{') ++any_order_depth;
    if (cell[i] == '}') --any_order_depth;
    if (cell[i] != '`') continue;
    const std::size_t end = cell.find('`', i + 1);
    if (end == std::string_view::npos) break;
    std::string name(cell.substr(i + 1, end - i - 1));
    if (any_order_depth > 0) {
      row.any_order.push_back(std::move(name));
    } else {
      (optional_depth > 0 ? row.optional : row.fixed).push_back(std::move(name));
    }
    // Jumps to the closing backtick, so brackets within a name do not change the depths and the
    // closing mark does not open another name.
    i = end;
  }
  const std::pair<std::string_view, std::size_t> counts[] = {{"at least one", 1}, {"at least two", 2},
                                                             {"at least three", 3}};
  // The phrase is looked for in the whole cell, inside brackets or not. Without one,
  // least_optional keeps its 0.
  for (const auto& [phrase, count] : counts) {
    if (cell.find(phrase) != std::string_view::npos) row.least_optional = count;
  }
}

// The quoted names of a cell.
std::vector<std::string> quoted_names(std::string_view cell) {
  std::vector<std::string> names;
  // Quotes are taken in pairs, and a last one without a partner is ignored.
  for (std::size_t start = cell.find('"'); start != std::string_view::npos;) {
    const std::size_t end = cell.find('"', start + 1);
    if (end == std::string_view::npos) break;
    names.emplace_back(cell.substr(start + 1, end - start - 1));
    start = cell.find('"', end + 1);
  }
  return names;
}

std::vector<int> exit_codes(std::string_view cell) {
  std::vector<int> codes;
  for (char c : cell) {
    // Each digit is a code of its own, so a cell can express 0 to 9: "0, 1 or 2" gives 0, 1 and 2.
    if (c >= '0' && c <= '9') codes.push_back(c - '0');
  }
  return codes;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
  return text;
}

}  // namespace

std::vector<ReadmeCommandRow> read_command_table(std::string_view readme, std::string_view heading) {
  std::vector<ReadmeCommandRow> rows;
  std::istringstream lines{std::string(readme)};
  std::string line;
  bool under_heading = false;
  bool in_table = false;
  while (std::getline(lines, line)) {
    if (!under_heading) {
      // The line must equal the heading exactly; the text between it and the table is then
      // skipped, and the first line after the table that does not start with a bar ends the
      // reading.
      under_heading = line == heading;
      continue;
    }
    if (line.rfind("|", 0) != 0) {
      if (in_table) break;
      continue;
    }
    in_table = true;
    const std::vector<std::string> cells = split_cells(line);
    if (cells.size() < 3) continue;
    std::string first = cells[0];
    // In a cell of spaces alone, the first erase removes everything and the second starts at 0
    // (npos + 1 wraps), which is valid on an empty string.
    first.erase(0, first.find_first_not_of(' '));
    first.erase(first.find_last_not_of(' ') + 1);
    // This test also drops the column titles and the dashes below them, unless they are written as
    // one backticked word. "`a` `b`" fails because its second backtick is not the last character.
    if (first.size() < 3 || first.front() != '`' || first.back() != '`' ||
        first.find('`', 1) != first.size() - 1) {
      continue;
    }
    ReadmeCommandRow row;
    row.word = first.substr(1, first.size() - 2);
    read_options(cells[2], row);
    if (cells.size() > 3) row.prints = quoted_names(cells[3]);
    if (cells.size() > 4) row.exits = exit_codes(cells[4]);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> command_table_mismatches(const std::vector<ReadmeCommandRow>& rows,
                                                  const std::vector<DispatchedCommand>& commands) {
  std::vector<std::string> problems;
  std::map<std::string, const ReadmeCommandRow*> by_word;
  for (const ReadmeCommandRow& row : rows) {
    // emplace keeps the first row of a word, so that is the one compared below. The map points
    // into `rows`, which must stay unchanged meanwhile.
    if (!by_word.emplace(row.word, &row).second) problems.push_back(row.word + " has two rows");
    const bool dispatched = std::any_of(commands.begin(), commands.end(),
                                        [&row](const DispatchedCommand& command) { return command.word == row.word; });
    if (!dispatched) problems.push_back(row.word + " is listed but not dispatched");
  }
  for (const DispatchedCommand& command : commands) {
    const auto found = by_word.find(command.word);
    if (found == by_word.end()) {
      problems.push_back(command.word + " has no row");
      continue;
    }
    const ReadmeCommandRow& row = *found->second;
    // Order and length both count here, unlike the optional names below, which may stand in any
    // order and may include extra ones.
    if (row.fixed != command.fixed) {
      problems.push_back(command.word + " lists \"" + joined(row.fixed) + "\" where it takes \"" +
                         joined(command.fixed) + "\"");
    }
    for (const std::string& name : command.optional) {
      if (std::find(row.optional.begin(), row.optional.end(), name) == row.optional.end()) {
        problems.push_back(command.word + " does not list its optional " + name);
      }
    }
    // The command holds a number of pairs and not their names, so the counts are all that can be
    // compared.
    if (row.any_order.size() != command.any_order_pairs) {
      problems.push_back(command.word + " lists " + std::to_string(row.any_order.size()) +
                         " options required in any order where it takes " + std::to_string(command.any_order_pairs));
    }
    if (row.least_optional != command.least_optional) {
      problems.push_back(command.word + " says at least " + std::to_string(row.least_optional) +
                         " optional options where it requires " + std::to_string(command.least_optional));
    }
  }
  return problems;
}

std::vector<std::string> run_mismatches(const ReadmeCommandRow& row, std::string_view standard_output,
                                        int exit_code) {
  constexpr std::string_view schema_head = "{\"schema\":\"";
  std::vector<std::string> problems;
  std::size_t start = 0;
  while (start < standard_output.size()) {
    std::size_t end = standard_output.find('\n', start);
    // A last line without a newline is still read; `start` then lands past the end and stops the
    // loop.
    if (end == std::string_view::npos) end = standard_output.size();
    const std::string_view line = standard_output.substr(start, end - start);
    start = end + 1;
    // substr shortens to the line's length, so a line shorter than the prefix simply compares
    // unequal.
    if (line.substr(0, schema_head.size()) != schema_head) continue;
    const std::size_t close = line.find('"', schema_head.size());
    if (close == std::string_view::npos) continue;
    const std::string schema(line.substr(schema_head.size(), close - schema_head.size()));
    if (std::find(row.prints.begin(), row.prints.end(), schema) == row.prints.end()) {
      problems.push_back(row.word + " printed \"" + schema + "\", which its reference row does not name");
    }
  }
  // An empty code list means nothing to check, whereas an empty `prints` makes each schema found
  // above a mismatch.
  if (!row.exits.empty() && std::find(row.exits.begin(), row.exits.end(), exit_code) == row.exits.end()) {
    problems.push_back(row.word + " exited " + std::to_string(exit_code) + ", which its reference row does not list");
  }
  return problems;
}

// The pointer refers into `rows` and lasts only while that vector is neither changed nor
// destroyed.
const ReadmeCommandRow* find_row(const std::vector<ReadmeCommandRow>& rows, std::string_view word) {
  for (const ReadmeCommandRow& row : rows) {
    if (row.word == word) return &row;
  }
  return nullptr;
}

namespace {

std::string read_whole(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error(std::string(path) + " not readable");
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

std::string read_source_reference() { return read_whole(VELTRANE_SOURCE_REFERENCE); }

std::string read_source_guide() { return read_whole(VELTRANE_SOURCE_GUIDE); }

std::vector<std::vector<std::string>> guide_commands(std::string_view guide, std::string_view heading) {
  std::vector<std::vector<std::string>> commands;
  // The added newline stops "## Run" from matching "## Running". The search for the next heading
  // starts at that same newline, so an empty section ends correctly.
  const std::size_t start = guide.find(std::string(heading) + "\n");
  if (start == std::string_view::npos) return commands;
  const std::size_t end = guide.find("\n## ", start + heading.size());
  std::istringstream lines(std::string(guide.substr(start, end == std::string_view::npos ? end : end - start)));
  std::string command;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("    ", 0) != 0) continue;  // only indented code
    if (const std::size_t comment = line.find(" # "); comment != std::string::npos) line.erase(comment);
    const bool continued = !line.empty() && line.back() == '\\';
    if (continued) line.pop_back();
    // The space keeps joined lines apart: "run a \" followed by "b" gives run, a and b. Words
    // split at whitespace alone, so quotes do not hold them together.
    command += line + " ";
    if (continued) continue;
    std::istringstream words(command);
    std::vector<std::string> split;
    for (std::string word; words >> word;) split.push_back(word);
    if (!split.empty()) commands.push_back(std::move(split));
    command.clear();
  }
  return commands;
}

}  // namespace veltrane::test
