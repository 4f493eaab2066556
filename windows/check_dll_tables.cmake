# cmake -DOBJDUMP=... -DDLL=velcvxapo64.dll -P check_dll_tables.cmake
#
# Fails unless the DLL's export table names exactly the four COM entry
# points and every DLL it imports is a system DLL (it links the C and C++
# runtimes and winpthreads statically).
cmake_minimum_required(VERSION 3.20)
execute_process(COMMAND "${OBJDUMP}" -p "${DLL}" OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p ${DLL} failed")
endif()

# (Square brackets would upset CMake's lists: make them parentheses.)
string(REPLACE "[" "(" dump "${dump}")
string(REPLACE "]" ")" dump "${dump}")
string(REGEX MATCH "\\(Ordinal/Name Pointer\\) Table\n([^\n]+\n)+" table "${dump}")
string(REGEX MATCHALL "\t\\([ 0-9]+\\) [A-Za-z_][A-Za-z0-9_]*" entries "${table}")
set(exports "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE ".*\\) " "" name "${entry}")
  list(APPEND exports "${name}")
endforeach()
list(SORT exports)
set(expected DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer)
if(NOT exports STREQUAL expected)
  message(FATAL_ERROR "exports: '${exports}', expected '${expected}'")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" importLines "${dump}")
set(system advapi32.dll kernel32.dll msvcrt.dll ole32.dll oleaut32.dll user32.dll version.dll
           ucrtbase.dll)
set(imports "")
foreach(line IN LISTS importLines)
  string(REPLACE "DLL Name: " "" name "${line}")
  string(STRIP "${name}" name)
  string(TOLOWER "${name}" lower)
  list(APPEND imports "${lower}")
  if(NOT lower IN_LIST system AND NOT lower MATCHES "^api-ms-win-")
    message(FATAL_ERROR "imports ${name}, which is not a system DLL (all imports: ${imports})")
  endif()
endforeach()
if(NOT imports)
  message(FATAL_ERROR "no import table found")
endif()
message(STATUS "exports: ${exports}; imports: ${imports}")
