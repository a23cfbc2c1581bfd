# Shared settings for the project's own targets.

set(VELTRANE_VERSION ${PROJECT_VERSION})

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
# included from the project root (e.g. "core/json_text.h").
function(veltrane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LINKS;PRIVATE_LINKS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LINKS} PRIVATE ${ARG_PRIVATE_LINKS})
  veltrane_target_defaults(${name})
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
