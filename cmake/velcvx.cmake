# Project-wide compiler settings and helpers shared by every component.

add_library(velcvx_options INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(velcvx_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow
    -Wconversion -Wno-sign-conversion -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
  if(VELCVX_WERROR)
    target_compile_options(velcvx_options INTERFACE -Werror)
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
if(VELCVX_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# velcvx_library(NAME SOURCES ... DEPS ...): one component, one library target.
function(velcvx_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_INCLUDE" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE velcvx_options)
endfunction()

# velcvx_test(NAME SOURCES ... DEPS ...): a GoogleTest binary registered with CTest.
function(velcvx_test name)
  if(NOT VELCVX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main velcvx_options)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${ARG_PROPERTIES})
endfunction()
