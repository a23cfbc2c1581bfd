# Shared settings for the project's own targets.

set(VELTRANE_VERSION ${PROJECT_VERSION})
set(VELTRANE_CMAKE_FILE ${CMAKE_CURRENT_LIST_FILE})

# Applies warnings (and, when asked, the sanitizers) to one of the project's targets.
function(veltrane_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(VELTRANE_FUZZ)
    # Coverage for libFuzzer on every project target; the fuzz programs add the driver.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  elseif(VELTRANE_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    # Tests start the sanitized programs thousands of times; a position-dependent
    # executable skips relocating its megabytes of sanitizer metadata at each start.
    target_link_options(${target} PRIVATE -fsanitize=address,undefined -no-pie)
  endif()
endfunction()

# veltrane_library(NAME SOURCES ... [PUBLIC_LINKS ...] [PRIVATE_LINKS ...])
# One library per subsystem folder; headers sit beside their sources and are
# included from the project root (e.g. "core/json_text.h"). A folder's library
# is veltrane_<folder, slashes as underscores> and links the libraries of the
# folders of its row (veltrane_folder), so what a folder may include and what
# it links are one list; its own links name outside packages only. A library
# outside the folders (test support) names the libraries it links.
function(veltrane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LINKS;PRIVATE_LINKS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(row_libraries)
  if(folder IN_LIST VELTRANE_FOLDERS)
    veltrane_folder_library(${folder} own)
    if(NOT name STREQUAL own)
      message(FATAL_ERROR "the library of ${folder} is named ${own}, not ${name}")
    endif()
    foreach(allowed IN LISTS VELTRANE_MAY_INCLUDE_${folder})
      veltrane_folder_library(${allowed} library)
      # Rows name only folders above them, whose libraries are made first.
      if(NOT TARGET ${library})
        message(FATAL_ERROR "${folder} names ${allowed}, which builds no library")
      endif()
      list(APPEND row_libraries ${library})
    endforeach()
  endif()
  target_link_libraries(${name} PUBLIC ${row_libraries} ${ARG_PUBLIC_LINKS} PRIVATE ${ARG_PRIVATE_LINKS})
  veltrane_target_defaults(${name})
endfunction()

# The library of a subsystem folder: media/copy -> veltrane_media_copy.
function(veltrane_folder_library folder result)
  string(REPLACE "/" "_" library "veltrane_${folder}")
  set(${result} ${library} PARENT_SCOPE)
endfunction()

# Fails the configuration when a folder's library links a project library its
# row does not name (a link added beside the table).
function(veltrane_check_folder_links folder)
  veltrane_folder_library(${folder} own)
  if(NOT TARGET ${own})
    return()
  endif()
  set(granted)
  foreach(allowed IN LISTS VELTRANE_MAY_INCLUDE_${folder})
    veltrane_folder_library(${allowed} library)
    list(APPEND granted ${library})
  endforeach()
  get_target_property(links ${own} LINK_LIBRARIES)
  get_target_property(interface_links ${own} INTERFACE_LINK_LIBRARIES)
  foreach(link IN LISTS links interface_links)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
    if(link MATCHES "^veltrane_" AND NOT link IN_LIST granted)
      message(FATAL_ERROR "${own} links ${link}, which the row of ${folder} does not name")
    endif()
  endforeach()
endfunction()

# Adds each declared folder that holds code, in the table's order, and checks
# its library's links against its row.
function(veltrane_add_folders)
  foreach(folder IN LISTS VELTRANE_FOLDERS)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/CMakeLists.txt)
      add_subdirectory(${folder})
      veltrane_check_folder_links(${folder})
    endif()
  endforeach()
endfunction()

# Adds veltrane_folder_links_finds_faults: the configuration of a small tree
# whose library links a project library its row does not name must fail,
# naming both.
function(veltrane_add_folder_links_test)
  set(tree ${CMAKE_CURRENT_BINARY_DIR}/folder_links_faults)
  file(REMOVE_RECURSE ${tree})
  file(WRITE ${tree}/CMakeLists.txt
    "cmake_minimum_required(VERSION 3.25)\nproject(folder_links_faults LANGUAGES NONE)\n"
    "include(${VELTRANE_CMAKE_FILE})\n"
    "veltrane_folder(base)\nveltrane_folder(middle base)\nveltrane_folder(top base)\n"
    "veltrane_add_folders()\n")
  foreach(folder IN ITEMS base middle top)
    file(WRITE ${tree}/${folder}/${folder}.cpp "")
    file(WRITE ${tree}/${folder}/CMakeLists.txt "veltrane_library(veltrane_${folder} SOURCES ${folder}.cpp)\n")
  endforeach()
  # top's row names base alone: its link to middle is one beside the table.
  file(APPEND ${tree}/top/CMakeLists.txt "target_link_libraries(veltrane_top PRIVATE veltrane_middle)\n")
  add_test(NAME folder_links_finds_faults
    COMMAND ${CMAKE_COMMAND} -S ${tree} -B ${tree}/build)
  set_tests_properties(folder_links_finds_faults PROPERTIES
    PASS_REGULAR_EXPRESSION "veltrane_top links veltrane_middle, which the row of top does not name"
    FAIL_REGULAR_EXPRESSION "veltrane_(base|middle) links")
endfunction()

# veltrane_executable(NAME SOURCES ... LINKS ...)
function(veltrane_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS})
  veltrane_target_defaults(${name})
endfunction()

# veltrane_folder(FOLDER [FOLDER_IT_MAY_INCLUDE ...]): a subsystem folder and the folders
# its files may include (besides its own). Each named folder must have been
# declared before, which keeps the graph free of cycles; VELTRANE_FOLDERS keeps
# the declaration order, VELTRANE_MAY_INCLUDE_<folder> the folder's row.
macro(veltrane_folder folder)
  foreach(allowed IN ITEMS ${ARGN})
    if(NOT allowed IN_LIST VELTRANE_FOLDERS)
      message(FATAL_ERROR "${folder} names ${allowed}, which is not declared before it")
    endif()
  endforeach()
  list(APPEND VELTRANE_FOLDERS ${folder})
  set(VELTRANE_MAY_INCLUDE_${folder} ${ARGN})
endmacro()
