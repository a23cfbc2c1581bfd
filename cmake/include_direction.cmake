# The include direction check: a file of a subsystem folder includes only from its
# own folder and from the folders its folder declares (veltrane_folder in the top
# CMakeLists.txt; a folder reached through a declared one is not allowed unless it
# is declared too), never from tests/ or bench/.
#
#   veltrane_add_include_direction_tests()   (tests/CMakeLists.txt) adds the check of
#   the tree and a check of the checker on a small tree with known faults.
#
# Run with -P:  cmake -DSOURCE_ROOT=dir "-DGRAPH=a:|b:a|c:a,b" -P include_direction.cmake
# (each folder, a colon, then the folders it may include, comma-separated).

set(VELTRANE_INCLUDE_DIRECTION_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(veltrane_add_include_direction_tests)
  set(rows)
  foreach(folder IN LISTS VELTRANE_FOLDERS)
    list(JOIN VELTRANE_MAY_INCLUDE_${folder} "," allowed)
    list(APPEND rows "${folder}:${allowed}")
  endforeach()
  list(JOIN rows "|" graph)
  add_test(NAME include_direction
    COMMAND ${CMAKE_COMMAND} -DSOURCE_ROOT=${PROJECT_SOURCE_DIR} -DGRAPH=${graph}
            -P ${VELTRANE_INCLUDE_DIRECTION_SCRIPT})

  set(tree ${CMAKE_CURRENT_BINARY_DIR}/include_direction_faults)
  file(REMOVE_RECURSE ${tree})
  file(WRITE ${tree}/platform/files.h "#pragma once\n")
  file(WRITE ${tree}/core/down.cpp "#include \"platform/files.h\"\n#include \"core/down.h\"\n#include <vector>\n")
  file(WRITE ${tree}/core/down.h "#pragma once\n")
  file(WRITE ${tree}/core/up.cpp "#include \"platform/files.h\"\n  #  include \"media/index/cache.h\"\n")
  file(WRITE ${tree}/media/foundation/kind/inner.h "#include \"../../../platform/files.h\"\n#include \"tests/support/clips.h\"\n")
  file(WRITE ${tree}/media/index/cache.h "#include \"core/down.h\"\n#include \"media/foundation/kind/inner.h\"\n")
  # media/copy declares media/index, which declares core: core is still not media/copy's to include.
  file(WRITE ${tree}/media/copy/through.cpp "#include \"media/index/cache.h\"\n#include \"core/down.h\"\n")
  # A nested folder is a folder of its own: its parent reaches it only by declaring it.
  file(WRITE ${tree}/media/copy/part/piece.h "#include \"media/copy/through.h\"\n")
  file(WRITE ${tree}/media/copy/whole.cpp "#include \"media/copy/part/piece.h\"\n")
  file(WRITE ${tree}/worker/peer.cpp "#include \"cli/tool.h\"\n#include \"media/index/cache.h\"\n")
  add_test(NAME include_direction_finds_faults
    COMMAND ${CMAKE_COMMAND} -DSOURCE_ROOT=${tree}
            "-DGRAPH=platform:|core:platform|media/foundation:platform|media/index:platform,core,media/foundation|media/copy:media/index|media/copy/part:media/copy|cli:core|worker:core,media/index"
            -P ${VELTRANE_INCLUDE_DIRECTION_SCRIPT})
  # Exactly the five faults, each named with its file; the declared includes pass.
  set_tests_properties(include_direction_finds_faults PROPERTIES
    PASS_REGULAR_EXPRESSION
      "core/up.cpp includes media/index/cache.h.*media/foundation/kind/inner.h includes tests/support/clips.h.*media/copy/through.cpp includes core/down.h.*media/copy/whole.cpp includes media/copy/part/piece.h.*worker/peer.cpp includes cli/tool.h.*5 includes leave their declared folders"
    FAIL_REGULAR_EXPRESSION "down\\.(cpp|h) includes|includes platform/")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
  string(REPLACE "|" ";" rows "${GRAPH}")
  set(folders)
  foreach(row IN LISTS rows)
    string(FIND "${row}" ":" colon)
    string(SUBSTRING "${row}" 0 ${colon} folder)
    math(EXPR start "${colon} + 1")
    string(SUBSTRING "${row}" ${start} -1 allowed)
    string(REPLACE "," ";" allowed_${folder} "${allowed}")
    list(APPEND folders ${folder})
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
        set(outside FALSE)
        if(theirs STREQUAL "")
          if(target MATCHES "^(tests|bench)/")
            set(outside TRUE)
          endif()
        elseif(NOT theirs STREQUAL own AND NOT theirs IN_LIST allowed_${own})
          set(outside TRUE)
        endif()
        if(outside)
          list(JOIN allowed_${own} ", " declared)
          if(declared STREQUAL "")
            set(declared "nothing")
          endif()
          message("${file} includes ${target}: ${own} may include only its own folder and ${declared}")
          math(EXPR faults "${faults} + 1")
        endif()
      endforeach()
    endforeach()
  endforeach()

  if(faults GREATER 0)
    message(FATAL_ERROR "${faults} includes leave their declared folders (${checked} files checked); see docs/architecture.md")
  endif()
  message("include direction: ${checked} files checked")
endif()
