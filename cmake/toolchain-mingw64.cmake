# Cross build for 64-bit Windows with mingw-w64 (the posix threads variant),
# run under Wine.
#
#   cmake -S . -B build/windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
#
# Everything links statically (the C and C++ runtimes, winpthreads), so the
# programs and the DLL import only system DLLs. Programs built here run
# through CMAKE_CROSSCOMPILING_EMULATOR: Wine with the prefix VELCVX_WINEPREFIX
# (default: wineprefix/ in the build tree, never ~/.wine), its debug output
# off and a fixed locale. Create the prefix before running anything (scripts/windows-test.sh
# does: wineboot -i).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELCVX_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${VELCVX_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${VELCVX_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${VELCVX_MINGW_TRIPLE}-windres REQUIRED)

# Libraries and headers come from the cross sysroot only; programs (wine,
# objdump, widl) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VELCVX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No link time stamp in the COFF header: two builds of one tree give the
# same bytes (the PE checksum and the debug-link CRC follow from them).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp")

# try_compile projects read this file too; they run nothing, so only the
# main project needs the emulator.
find_program(VELCVX_WINE NAMES wine)
if(VELCVX_WINE)
  set(VELCVX_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH
      "Wine prefix the cross-built programs run in")
  # LC_ALL: the system locale Wine reports follows it (the tests expect
  # en-US, as on the POSIX build).
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_COMMAND} -E env WINEPREFIX=${VELCVX_WINEPREFIX} WINEDEBUG=-all LC_ALL=C.UTF-8
      ${VELCVX_WINE})
endif()
