# The include direction check: a file of a subsystem folder includes only from its
# own folder and from layers below it (VELTRANE_LAYERS, lowest first; folders of
# one layer, comma-separated, never include each other), never from tests/ or bench/.
#
#   veltrane_add_include_direction_tests()   (tests/CMakeLists.txt) adds the check of
#   the tree and a check of the checker on a small tree with known faults.
#
# Run with -P:  cmake -DSOURCE_ROOT=dir "-DLAYERS=a|b|c,d" -P include_direction.cmake

set(VELTRANE_INCLUDE_DIRECTION_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(veltrane_add_include_direction_tests)
  list(JOIN VELTRANE_LAYERS "|" layers)
  add_test(NAME include_direction
    COMMAND ${CMAKE_COMMAND} -DSOURCE_ROOT=${PROJECT_SOURCE_DIR} -DLAYERS=${layers}
            -P ${VELTRANE_INCLUDE_DIRECTION_SCRIPT})

  set(tree ${CMAKE_CURRENT_BINARY_DIR}/include_direction_faults)
  file(REMOVE_RECURSE ${tree})
  file(WRITE ${tree}/platform/files.h "#pragma once\n")
  file(WRITE ${tree}/core/down.cpp "#include \"platform/files.h\"\n#include \"core/down.h\"\n#include <vector>\n")
  file(WRITE ${tree}/core/down.h "#pragma once\n")
  file(WRITE ${tree}/core/up.cpp "#include \"platform/files.h\"\n  #  include \"media/index/cache.h\"\n")
  file(WRITE ${tree}/media/foundation/kind/inner.h "#include \"../../../core/down.h\"\n#include \"tests/support/clips.h\"\n")
  file(WRITE ${tree}/worker/peer.cpp "#include \"cli/tool.h\"\n")
  add_test(NAME include_direction_finds_faults
    COMMAND ${CMAKE_COMMAND} -DSOURCE_ROOT=${tree} "-DLAYERS=platform|core|media/foundation|media/index|cli,worker"
            -P ${VELTRANE_INCLUDE_DIRECTION_SCRIPT})
  # Exactly the three faults, each named with its file; the downward includes pass.
  set_tests_properties(include_direction_finds_faults PROPERTIES
    PASS_REGULAR_EXPRESSION
      "core/up.cpp includes media/index/cache.h.*media/foundation/kind/inner.h includes tests/support/clips.h.*worker/peer.cpp includes cli/tool.h.*3 includes point up"
    FAIL_REGULAR_EXPRESSION "down")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  string(REPLACE "|" ";" layers "${LAYERS}")
  set(folders)
  set(rank 0)
  foreach(layer IN LISTS layers)
    string(REPLACE "," ";" members "${layer}")
    foreach(folder IN LISTS members)
      set(rank_${folder} ${rank})
      list(APPEND folders ${folder})
    endforeach()
    math(EXPR rank "${rank} + 1")
  endforeach()

  # The subsystem folder a path (from the source root) lies in; empty when none.
  function(folder_of path result)
    set(best "")
    foreach(folder IN LISTS folders)
      string(LENGTH "${folder}/" length)
      string(SUBSTRING "${path}" 0 ${length} head)
      string(LENGTH "${best}" best_length)
      if(head STREQUAL "${folder}/" AND length GREATER best_length)
        set(best ${folder})
      endif()
    endforeach()
    set(${result} "${best}" PARENT_SCOPE)
  endfunction()

  set(faults 0)
  set(checked 0)
  foreach(folder IN LISTS folders)
    file(GLOB_RECURSE files RELATIVE ${SOURCE_ROOT}
      ${SOURCE_ROOT}/${folder}/*.h ${SOURCE_ROOT}/${folder}/*.hpp ${SOURCE_ROOT}/${folder}/*.cpp
      ${SOURCE_ROOT}/${folder}/*.c ${SOURCE_ROOT}/${folder}/*.inc)
    list(SORT files)
    foreach(file IN LISTS files)
      folder_of("${file}" own)
      if(NOT own STREQUAL folder)
        continue()  # a nested subsystem folder checks its own files
      endif()
      math(EXPR checked "${checked} + 1")
      file(STRINGS ${SOURCE_ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" included "${line}")
        # Paths are written from the source root; a path relative to the file counts as where it lands.
        get_filename_component(directory ${file} DIRECTORY)
        if(EXISTS ${SOURCE_ROOT}/${directory}/${included})
          get_filename_component(landing ${SOURCE_ROOT}/${directory}/${included} ABSOLUTE)
          file(RELATIVE_PATH target ${SOURCE_ROOT} ${landing})
        else()
          set(target ${included})
        endif()
        folder_of("${target}" theirs)
        set(upward FALSE)
        if(theirs STREQUAL "")
          if(target MATCHES "^(tests|bench)/")
            set(upward TRUE)
          endif()
        elseif(NOT theirs STREQUAL own AND NOT rank_${theirs} LESS rank_${own})
          set(upward TRUE)
        endif()
        if(upward)
          message("${file} includes ${target}: ${own} may include only its own folder and the layers below it")
          math(EXPR faults "${faults} + 1")
        endif()
      endforeach()
    endforeach()
  endforeach()

  if(faults GREATER 0)
    message(FATAL_ERROR "${faults} includes point up (${checked} files checked); see docs/architecture.md")
  endif()
  message("include direction: ${checked} files checked")
endif()
