#include "tests/support/readme_tables.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace veltrane::test {
namespace {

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

// The backticked words of a cell, each marked as inside or outside "[ ]".
void read_options(std::string_view cell, ReadmeCommandRow& row) {
  int depth = 0;
  for (std::size_t i = 0; i < cell.size(); ++i) {
    if (cell[i] == '[') ++depth;
    if (cell[i] == ']') --depth;
    if (cell[i] != '`') continue;
    const std::size_t end = cell.find('`', i + 1);
    if (end == std::string_view::npos) break;
    std::string name(cell.substr(i + 1, end - i - 1));
    (depth > 0 ? row.optional : row.fixed).push_back(std::move(name));
    i = end;
  }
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
    first.erase(0, first.find_first_not_of(' '));
    first.erase(first.find_last_not_of(' ') + 1);
    if (first.size() < 3 || first.front() != '`' || first.back() != '`' ||
        first.find('`', 1) != first.size() - 1) {
      continue;
    }
    ReadmeCommandRow row;
    row.word = first.substr(1, first.size() - 2);
    read_options(cells[2], row);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> command_table_mismatches(const std::vector<ReadmeCommandRow>& rows,
                                                  const std::vector<DispatchedCommand>& commands) {
  std::vector<std::string> problems;
  std::map<std::string, const ReadmeCommandRow*> by_word;
  for (const ReadmeCommandRow& row : rows) {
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
    if (row.fixed != command.fixed) {
      problems.push_back(command.word + " lists \"" + joined(row.fixed) + "\" where it takes \"" +
                         joined(command.fixed) + "\"");
    }
    for (const std::string& name : command.optional) {
      if (std::find(row.optional.begin(), row.optional.end(), name) == row.optional.end()) {
        problems.push_back(command.word + " does not list its optional " + name);
      }
    }
  }
  return problems;
}

std::string read_source_readme() {
  std::ifstream file(VELTRANE_SOURCE_README, std::ios::binary);
  if (!file) throw std::runtime_error("README.md not readable");
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace veltrane::test
