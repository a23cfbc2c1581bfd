# One CTest entry per GoogleTest suite of a test program.
#
# After each link a scan of the program's sources (no run of the program) writes
# the entries: suite S runs with --gtest_filter=S.*:*/S.*, and the last suite runs
# every test not claimed by the others, so a test the scan misses still runs.
#
#   veltrane_add_suite_tests(TARGET SOURCE ...)   (veltrane_test calls it)
#
# Run with -P by the build step:
#   cmake -DNAME=... -DPROGRAM=... -DOUTPUT=... -DSOURCE_LIST=file -P test_suites.cmake

set(VELTRANE_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(veltrane_add_suite_tests target)
  set(sources)
  foreach(source IN LISTS ARGN)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND sources ${path})
  endforeach()
  set(source_list ${CMAKE_CURRENT_BINARY_DIR}/${target}_sources.txt)
  list(JOIN sources "\n" source_lines)
  file(WRITE ${source_list} "${source_lines}\n")
  set(entries ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DNAME=${target} -DPROGRAM=$<TARGET_FILE:${target}> -DOUTPUT=${entries}
            -DSOURCE_LIST=${source_list} -P ${VELTRANE_TEST_SUITES_SCRIPT}
    VERBATIM)
  # CTest reads the entries when it starts; before the first build there are none.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS \"${entries}\")\n  include(\"${entries}\")\nelse()\n  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  file(STRINGS ${SOURCE_LIST} sources)
  set(suites)
  foreach(source IN LISTS sources)
    file(STRINGS ${source} lines REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\(")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*[A-Z_]+[ \t]*\\([ \t]*([A-Za-z0-9_]+).*" "\\1" suite "${line}")
      list(APPEND suites ${suite})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)

  set(environment "ASAN_OPTIONS=detect_leaks=1" "UBSAN_OPTIONS=print_stacktrace=1")
  set(text "")
  set(claimed "")
  list(LENGTH suites count)
  set(index 0)
  foreach(suite IN LISTS suites)
    math(EXPR index "${index} + 1")
    if(count EQUAL 1)
      set(filter "*")
    elseif(index EQUAL count)
      set(filter "-${claimed}")
    else()
      set(filter "${suite}.*:*/${suite}.*")
      if(claimed)
        string(APPEND claimed ":")
      endif()
      string(APPEND claimed "${filter}")
    endif()
    string(APPEND text "add_test([=[${NAME}/${suite}]=] [=[${PROGRAM}]=] [=[--gtest_filter=${filter}]=])\n")
    string(APPEND text "set_tests_properties([=[${NAME}/${suite}]=] PROPERTIES ENVIRONMENT [=[${environment}]=])\n")
  endforeach()
  if(count EQUAL 0)
    string(APPEND text "add_test([=[${NAME}]=] [=[${PROGRAM}]=])\n")
  endif()
  file(WRITE ${OUTPUT}.new "${text}")
  file(RENAME ${OUTPUT}.new ${OUTPUT})
endif()
