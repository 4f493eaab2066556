# Windows build of a COM module (DLL): exports from a module definition
# file, resources compiled by the resource compiler (windres) and, from an
# IDL file, a type library compiled by widl for the resource script to
# carry.
#
# velcvx_windows_module_resources(TARGET DEF file.def RC file.rc
#                                 [IDL file.idl] [DEPENDS files...])
#   DEF      the module definition file (EXPORTS)
#   RC       the resource script; it is compiled with its own folder and the
#            target's binary folder on the include path, so it names its
#            files (scripts, the compiled type library) by file name
#   IDL      compiled with widl into <binary folder>/<name>.tlb before the
#            resource script (which includes it as a TYPELIB resource);
#            imports resolve against platform/idl/ (our declarations of the
#            COM basics and the APO model; the cross tools ship no IDL
#            files) and importlib("stdole2.tlb") against Wine's copy
#   DEPENDS  files the resource script reads (re-run windres when they change)

find_program(VELCVX_WIDL NAMES ${VELCVX_MINGW_TRIPLE}-widl widl)
find_path(VELCVX_STDOLE2_DIR stdole2.tlb
  PATHS /usr/lib/x86_64-linux-gnu/wine/x86_64-windows /usr/lib/wine/x86_64-windows
        /usr/lib64/wine/x86_64-windows
  NO_CMAKE_FIND_ROOT_PATH)

function(velcvx_windows_module_resources target)
  cmake_parse_arguments(ARG "" "DEF;RC;IDL" "DEPENDS" ${ARGN})
  get_filename_component(rcDir "${ARG_RC}" DIRECTORY)
  set(rcDepends ${ARG_DEPENDS})
  if(ARG_IDL)
    if(NOT VELCVX_WIDL)
      message(FATAL_ERROR "widl (package mingw-w64-tools) is needed for the type library")
    endif()
    if(NOT VELCVX_STDOLE2_DIR)
      message(FATAL_ERROR "stdole2.tlb (package libwine) is needed for the type library")
    endif()
    get_filename_component(idlName "${ARG_IDL}" NAME_WE)
    set(tlb "${CMAKE_CURRENT_BINARY_DIR}/${idlName}.tlb")
    file(GLOB platformIdl "${PROJECT_SOURCE_DIR}/platform/idl/*.idl")
    add_custom_command(
      OUTPUT "${tlb}"
      COMMAND "${VELCVX_WIDL}" --win64 -t -o "${tlb}"
              -I "${PROJECT_SOURCE_DIR}/platform/idl" -L "${VELCVX_STDOLE2_DIR}" "${ARG_IDL}"
      DEPENDS "${ARG_IDL}" ${platformIdl}
      COMMENT "Compiling the type library ${idlName}.tlb"
      VERBATIM)
    add_custom_target(${target}_typelib DEPENDS "${tlb}")
    add_dependencies(${target} ${target}_typelib)
    list(APPEND rcDepends "${tlb}")
  endif()
  target_sources(${target} PRIVATE "${ARG_DEF}" "${ARG_RC}")
  set_source_files_properties("${ARG_RC}" PROPERTIES
    INCLUDE_DIRECTORIES "${rcDir};${CMAKE_CURRENT_BINARY_DIR}"
    OBJECT_DEPENDS "${rcDepends}")
endfunction()
