# cmake -DOBJDUMP=... -DFILES="a.dll;b.exe" -P check_no_time_stamp.cmake
#
# Fails unless each shipped program's COFF header carries no link time (0):
# the only field in which two builds of one tree differed, with the PE
# checksum and the debug-link CRC that follow from it.
cmake_minimum_required(VERSION 3.20)
foreach(file IN LISTS FILES)
  execute_process(COMMAND "${OBJDUMP}" -f -p "${file}" OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump -p ${file} failed")
  endif()
  string(REGEX MATCH "Time/Date[ \t]+([^\n]*)" line "${dump}")
  if(NOT CMAKE_MATCH_1 MATCHES "^Thu Jan  1 00:00:00 1970$|^0+$")
    message(FATAL_ERROR "${file} carries a link time stamp (${CMAKE_MATCH_1}): two builds differ")
  endif()
endforeach()
