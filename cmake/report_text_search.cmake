# The report text check: code under media/ decides on the values its services
# return, never by searching the JSON text of a report. A line of a media file is
# a fault when it
#   - searches text for a quoted member: find("\"...  find("\\...  find(R"(" ...
#   - calls a loose reader: json_string( json_int( json_bool( json_uints(
#     json_int_array( json_uint_array( json_values( report_status_is(
#   - includes core/loose_json_readers.h
#   - parses with the strict reader (core/json_reader.h, JsonReader).
# Comment lines are passed over; each line is checked once, for its first fault.
#
# Stored files are not reports: media/index owns the files the engine stores and
# reads back (index caches, navigation records), so its strict-reader parses and
# finds in a stored text are reads of those files. It declares no media folder
# that makes reports, so no report reaches it to be searched. The loose readers
# and report_status_is are faults there as everywhere.
#
#   veltrane_add_report_text_search_tests()   (tests/CMakeLists.txt) adds the check
#   of the tree and checks of the checker on small trees with and without faults.
#
# Run with -P:  cmake -DSOURCE_ROOT=dir -P report_text_search.cmake

set(VELTRANE_REPORT_TEXT_SEARCH_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(veltrane_add_report_text_search_tests)
  add_test(NAME report_text_search
    COMMAND ${CMAKE_COMMAND} -DSOURCE_ROOT=${PROJECT_SOURCE_DIR} -P ${VELTRANE_REPORT_TEXT_SEARCH_SCRIPT})

  set(tree ${CMAKE_CURRENT_BINARY_DIR}/report_text_search_faults)
  file(REMOVE_RECURSE ${tree})
  file(WRITE ${tree}/media/copy/status.cpp
    "bool ok(const std::string& r) {\n  return r.find(\"\\\"status\\\":\\\"PASSED\\\"\") != std::string::npos;\n}\n")
  file(WRITE ${tree}/media/copy/escaped.cpp "auto at = text.find(\"\\\\\\\"error\");\n")
  file(WRITE ${tree}/media/copy/raw.cpp "auto at = text.find(R\"(\"error\")\");\n")
  file(WRITE ${tree}/media/export/loose.cpp
    "#include \"core/loose_json_readers.h\"\nauto mode = core::json_string(segment, \"render_mode\");\n")
  file(WRITE ${tree}/media/export/numbers.h
    "auto a = json_int(r, \"pts\", 0);\nauto b = core::json_bool(r, \"hold\", false);\nauto c = json_uints(r, 0, 9, \"k\");\n")
  file(WRITE ${tree}/media/convert/passed.cpp "if (core::report_status_is(remux, \"PASSED\")) {}\n")
  file(WRITE ${tree}/media/staging/strict.cpp
    "#include \"core/json_reader.h\"\ncore::JsonReader reader(to_json(report));\n")
  # media/index reads its stored files back; a loose reader there is still a fault.
  file(WRITE ${tree}/media/index/cache.cpp
    "#include \"core/json_reader.h\"\ncore::JsonReader reader(payload);\nif (stored.find(\"\\\"index\\\":\") != npos) {}\nauto v = json_int(payload, \"v\", 0);\n")
  # Writers, comments and folders outside media/ are not searches of a report.
  file(WRITE ${tree}/media/copy/writer.cpp
    "  core::append_json_bool(text, passed);\n  // json_string(report, \"x\") is not used here\nauto at = name.find(\"x\");\n")
  file(WRITE ${tree}/worker/print.cpp "auto s = core::json_string(report, \"status\");\n")
  add_test(NAME report_text_search_finds_faults
    COMMAND ${CMAKE_COMMAND} -DSOURCE_ROOT=${tree} -P ${VELTRANE_REPORT_TEXT_SEARCH_SCRIPT})
  # Exactly the twelve faults, each named with its file, in path order.
  set_tests_properties(report_text_search_finds_faults PROPERTIES
    PASS_REGULAR_EXPRESSION
      "media/convert/passed.cpp: .*report_status_is.*media/copy/escaped.cpp: .*media/copy/raw.cpp: .*media/copy/status.cpp: .*PASSED.*media/export/loose.cpp: .*loose_json_readers.*media/export/loose.cpp: .*render_mode.*media/export/numbers.h: .*json_int.*media/export/numbers.h: .*json_bool.*media/export/numbers.h: .*json_uints.*media/index/cache.cpp: .*json_int.*media/staging/strict.cpp: .*json_reader.h.*media/staging/strict.cpp: .*JsonReader.*12 lines under media/"
    FAIL_REGULAR_EXPRESSION "writer.cpp:|worker/|JsonReader reader\\(payload\\)|stored.find")

  set(clean ${CMAKE_CURRENT_BINARY_DIR}/report_text_search_clean)
  file(REMOVE_RECURSE ${clean})
  file(WRITE ${clean}/media/copy/writer.cpp
    "  core::append_json_bool(text, passed);\n  // find(\"\\\"status\\\"\") would search a report\nif (report.status == StepStatus::passed) {}\n")
  file(WRITE ${clean}/media/index/cache.cpp "#include \"core/json_reader.h\"\ncore::JsonReader reader(payload);\n")
  file(WRITE ${clean}/core/loose.cpp "auto s = json_string(text, \"status\");\n")
  add_test(NAME report_text_search_passes_clean_tree
    COMMAND ${CMAKE_COMMAND} -DSOURCE_ROOT=${clean} -P ${VELTRANE_REPORT_TEXT_SEARCH_SCRIPT})
  set_tests_properties(report_text_search_passes_clean_tree PROPERTIES
    PASS_REGULAR_EXPRESSION "report text search: 2 media files checked")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
  # Each search: a regular expression and what the line does.
  set(loose_searches
    "(^|[^A-Za-z0-9_])(json_string|json_int|json_bool|json_uints|json_int_array|json_uint_array|json_values|report_status_is)\\(|loose reader"
    "#[ \t]*include[ \t]*\"core/loose_json_readers\\.h\"|loose readers included")
  # Read in stored text by media/index, as the head says.
  set(stored_text_searches
    "find\\(\"\\\\|quoted member searched in text"
    "find\\(R\"[^(]*\\(\"|quoted member searched in text"
    "#[ \t]*include[ \t]*\"core/json_reader\\.h\"|strict reader included"
    "(^|[^A-Za-z0-9_])JsonReader([^A-Za-z0-9_]|$)|strict reader parse")

  file(GLOB_RECURSE files RELATIVE ${SOURCE_ROOT}
    ${SOURCE_ROOT}/media/*.h ${SOURCE_ROOT}/media/*.hpp ${SOURCE_ROOT}/media/*.cpp ${SOURCE_ROOT}/media/*.inc)
  list(SORT files)
  set(faults 0)
  set(checked 0)
  foreach(file IN LISTS files)
    math(EXPR checked "${checked} + 1")
    set(file_searches ${loose_searches})
    if(NOT file MATCHES "^media/index/")
      list(APPEND file_searches ${stored_text_searches})
    endif()
    # One list element per line: semicolons and brackets would split or join
    # CMake list elements, so they stand in as control characters meanwhile.
    file(READ ${SOURCE_ROOT}/${file} text)
    string(ASCII 1 semicolon)
    string(ASCII 2 open)
    string(ASCII 3 close)
    string(REPLACE ";" "${semicolon}" text "${text}")
    string(REPLACE "[" "${open}" text "${text}")
    string(REPLACE "]" "${close}" text "${text}")
    string(REPLACE "\n" ";" lines "${text}")
    foreach(line IN LISTS lines)
      if(line MATCHES "^[ \t]*//")
        continue()
      endif()
      foreach(search IN LISTS file_searches)
        string(FIND "${search}" "|" bar REVERSE)
        string(SUBSTRING "${search}" 0 ${bar} expression)
        math(EXPR start "${bar} + 1")
        string(SUBSTRING "${search}" ${start} -1 what)
        if(line MATCHES "${expression}")
          string(STRIP "${line}" shown)
          string(REPLACE "${semicolon}" ";" shown "${shown}")
          string(REPLACE "${open}" "[" shown "${shown}")
          string(REPLACE "${close}" "]" shown "${shown}")
          message("${file}: ${what}: ${shown}")
          math(EXPR faults "${faults} + 1")
          break()
        endif()
      endforeach()
    endforeach()
  endforeach()

  if(faults GREATER 0)
    message(FATAL_ERROR "${faults} lines under media/ search report text (${checked} files checked); decide on the report's value instead")
  endif()
  message("report text search: ${checked} media files checked")
endif()
