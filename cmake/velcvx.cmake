# Project-wide compiler settings and helpers shared by every component.

add_library(velcvx_options INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(velcvx_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow
    -Wconversion -Wno-sign-conversion -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
  if(VELCVX_WERROR)
    target_compile_options(velcvx_options INTERFACE -Werror)
  endif()
  if(WIN32)
    # The system's IUnknown has no virtual destructor (COM objects are
    # destroyed by Release, never through an interface pointer), so every
    # COM class would warn. The POSIX build keeps the check.
    target_compile_options(velcvx_options INTERFACE -Wno-non-virtual-dtor)
  endif()
endif()

if(VELCVX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VELCVX_FUZZ needs clang (libFuzzer): configure with CC=clang CXX=clang++")
  endif()
  # A sanitizer build with coverage instrumentation everywhere; the fuzz
  # programs add the fuzzer's main (fuzz/CMakeLists.txt).
  set(VELCVX_SANITIZE ON)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(VELCVX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
# Hosts that are not built with the sanitizers (lv2apply, the PipeWire
# daemon and the process that hosts the sink) load a sanitized plugin only
# with the runtime preloaded; their own leaks are not ours to report. Words
# for env, empty without the sanitizers.
set(VELCVX_HOST_ENV "")
if(VELCVX_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE VELCVX_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(VELCVX_HOST_ENV "LD_PRELOAD=${VELCVX_ASAN_RUNTIME} ASAN_OPTIONS=detect_leaks=0")
endif()
if(VELCVX_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# velcvx_add_bundled_gtest(): GoogleTest built from source as part of this
# build, for targets that have no GoogleTest package (the Windows cross
# build). The default source is what Debian's libgtest-dev installs. Defines
# GTest::gtest and GTest::gtest_main like find_package(GTest) does.
set(VELCVX_GTEST_SOURCE_DIR "/usr/src/googletest/googletest" CACHE PATH
    "GoogleTest sources for builds without a GoogleTest package")
macro(velcvx_add_bundled_gtest)
  if(NOT EXISTS "${VELCVX_GTEST_SOURCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "No GoogleTest sources in ${VELCVX_GTEST_SOURCE_DIR} "
                        "(install libgtest-dev or set VELCVX_GTEST_SOURCE_DIR)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  add_subdirectory("${VELCVX_GTEST_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/_deps/googletest"
                   EXCLUDE_FROM_ALL)
  # Its headers are system headers to us, as a package's would be: our
  # warnings do not apply inside them.
  foreach(_velcvx_gtest_target gtest gtest_main)
    get_target_property(_velcvx_gtest_includes ${_velcvx_gtest_target} INTERFACE_INCLUDE_DIRECTORIES)
    set_target_properties(${_velcvx_gtest_target} PROPERTIES
      INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_velcvx_gtest_includes}")
  endforeach()
  # Programs that only run under an emulator list their tests when CTest
  # runs, not while they are built.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endmacro()

# Include boundaries. No target gets the project root as an include path.
# Instead every library publishes a view of its own headers: a folder in the
# build tree that holds, at their paths from the project root, links to the
# headers of its own source folder (not of the folders below it, which belong
# to libraries of their own). A target sees the views of what it links and
# nothing else, so `#include "platform/win32_api.h"` in a file of a library
# that does not link the platform fails to compile. docs/architecture.md says
# which arrows are allowed; scripts/check-layers.sh checks the includes.
#
# velcvx_headers(TARGET SCOPE [DIR...]): publishes the headers of the current
# source folder (and of each DIR, relative to it) to TARGET with SCOPE
# (PUBLIC, PRIVATE or INTERFACE).
function(velcvx_headers target scope)
  set(view "${PROJECT_BINARY_DIR}/include/${target}")
  set(dirs "${CMAKE_CURRENT_SOURCE_DIR}")
  foreach(dir IN LISTS ARGN)
    list(APPEND dirs "${CMAKE_CURRENT_SOURCE_DIR}/${dir}")
  endforeach()
  foreach(dir IN LISTS dirs)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${dir}")
    file(GLOB headers CONFIGURE_DEPENDS "${dir}/*.h")
    file(MAKE_DIRECTORY "${view}/${rel}")
    foreach(header IN LISTS headers)
      get_filename_component(headerName "${header}" NAME)
      file(CREATE_LINK "${header}" "${view}/${rel}/${headerName}" SYMBOLIC)
    endforeach()
  endforeach()
  target_include_directories(${target} ${scope} "${view}")
endfunction()

# velcvx_library(NAME SOURCES ... DEPS ... [HEADER_DIRS ...]): one
# component, one library target, publishing the headers of its folder (and
# of HEADER_DIRS). DEPS are what it may include and link. Without SOURCES
# the library is header-only (an INTERFACE library).
function(velcvx_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;HEADER_DIRS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    velcvx_headers(${name} PUBLIC ${ARG_HEADER_DIRS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE velcvx_options)
  else()
    add_library(${name} INTERFACE)
    velcvx_headers(${name} INTERFACE ${ARG_HEADER_DIRS})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# velcvx_test(NAME SOURCES ... DEPS ...): a GoogleTest binary registered with CTest,
# each run with a home folder of its own.
function(velcvx_test name)
  if(NOT VELCVX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main velcvx_options)
  # The ThreadSanitizer build runs only the tests labelled threaded
  # (scripts/test.sh --tsan): the other programs are built there only when
  # asked for by name, which keeps CI from compiling them a third time.
  if(VELCVX_TSAN AND NOT "threaded" IN_LIST ARG_PROPERTIES)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # Each program runs with a home of its own (the cross build's programs
  # run under Wine, its emulator, with a prefix of their own).
  if(NOT CMAKE_CROSSCOMPILING)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/scripts/test-home.sh")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${ARG_PROPERTIES})
endfunction()
