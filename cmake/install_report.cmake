# Run by `cmake --install` once everything else is in place (the last rule
# of the top-level CMakeLists.txt). It writes PREFIX/share/velcvx/
# uninstall.sh, which removes exactly the files this installation put under
# the prefix, and then says where cvx went, whether that folder is on the
# PATH (and what to do when it is not), and how to uninstall.
#
# Given by the install rule: VELCVX_INSTALL_BINDIR, VELCVX_INSTALL_DATADIR
# (relative to the prefix, as GNUInstallDirs has them). The files installed
# so far are cmake's own list, CMAKE_INSTALL_MANIFEST_FILES (what it writes
# to install_manifest.txt at the end), with DESTDIR in front when staging.

set(destdir "$ENV{DESTDIR}")
set(bin "${CMAKE_INSTALL_PREFIX}/${VELCVX_INSTALL_BINDIR}")
set(share "${CMAKE_INSTALL_PREFIX}/${VELCVX_INSTALL_DATADIR}/velcvx")
set(uninstaller "${share}/uninstall.sh")

# A path in single quotes for sh.
function(velcvx_sh_quote out path)
  string(REPLACE "'" "'\\''" quoted "${path}")
  set(${out} "'${quoted}'" PARENT_SCOPE)
endfunction()

# The uninstaller. Run twice, or after a file went missing, it removes what
# is left and succeeds; it removes no folder that still holds anything, and
# nothing of the user's (the settings store and the cache).
set(script "#!/bin/sh\n")
string(APPEND script "# Removes what 'cmake --install' put under ${CMAKE_INSTALL_PREFIX} for\n")
string(APPEND script "# Clarivox (cvx, cvx-ui, the module, the plugin): these files, this script, and the\n")
string(APPEND script "# folders of its own they leave empty. Files already gone are skipped. The\n")
string(APPEND script "# settings (~/.local/share/velcvx/registry) and the cache (~/.cache/velcvx)\n")
string(APPEND script "# are the user's and stay.\n")
string(APPEND script "status=0\n")
set(folders "")
foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  set(installed "${file}")
  if(NOT destdir STREQUAL "")
    string(LENGTH "${destdir}" length)
    string(SUBSTRING "${file}" 0 ${length} head)
    if(head STREQUAL destdir)
      string(SUBSTRING "${file}" ${length} -1 installed)
    endif()
  endif()
  if(installed STREQUAL uninstaller)
    continue()
  endif()
  velcvx_sh_quote(quoted "${installed}")
  string(APPEND script "rm -f -- ${quoted} || status=1\n")
  # Folders of our own: velcvx/ and what lies below it, and the plugin's
  # bundle.
  get_filename_component(folder "${installed}" DIRECTORY)
  get_filename_component(leaf "${folder}" NAME)
  if(leaf STREQUAL "velcvx" OR leaf STREQUAL "clarivox.lv2" OR folder MATCHES "/velcvx/")
    list(APPEND folders "${folder}")
  endif()
endforeach()
velcvx_sh_quote(quoted "${uninstaller}")
string(APPEND script "rm -f -- ${quoted} || status=1\n")
list(APPEND folders "${share}")
list(REMOVE_DUPLICATES folders)
# The deepest first, so that a folder emptied by its children goes too.
list(SORT folders ORDER DESCENDING)
foreach(folder IN LISTS folders)
  velcvx_sh_quote(quoted "${folder}")
  string(APPEND script "rmdir -- ${quoted} 2>/dev/null || true\n")
endforeach()
string(APPEND script "if [ \"$status\" -eq 0 ]; then\n")
string(APPEND script "  echo \"Clarivox removed from ${CMAKE_INSTALL_PREFIX}\"\n")
string(APPEND script "fi\n")
string(APPEND script "exit \"$status\"\n")

# Written aside and renamed into place: an interrupted install leaves the
# earlier uninstaller or none, never half of one.
file(MAKE_DIRECTORY "${destdir}${share}")
file(WRITE "${destdir}${uninstaller}.part" "${script}")
file(CHMOD "${destdir}${uninstaller}.part"
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(RENAME "${destdir}${uninstaller}.part" "${destdir}${uninstaller}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destdir}${uninstaller}")
message(STATUS "Installing: ${destdir}${uninstaller}")

# Where cvx went, and whether a shell finds it.
if(NOT destdir STREQUAL "")
  message(STATUS "cvx is staged in ${destdir}${bin}, for ${bin}.")
else()
  file(REAL_PATH "${bin}" realBin)
  set(onPath FALSE)
  string(REPLACE ":" ";" pathFolders "$ENV{PATH}")
  foreach(folder IN LISTS pathFolders)
    if(NOT folder STREQUAL "" AND IS_DIRECTORY "${folder}")
      file(REAL_PATH "${folder}" realFolder)
      if(realFolder STREQUAL realBin)
        set(onPath TRUE)
      endif()
    endif()
  endforeach()
  if(onPath)
    message(STATUS "cvx is in ${bin}, which is on your PATH: 'cvx --help' lists its commands.")
  else()
    message(STATUS "cvx is in ${bin}, which is not on your PATH. Run it as ${bin}/cvx, or put the folder on")
    message(STATUS "the PATH for this shell with")
    message(STATUS "    export PATH=\"${bin}:$PATH\"")
    message(STATUS "and add that line to ~/.profile (or ~/.bashrc) for the shells to come.")
  endif()
endif()
message(STATUS "To uninstall: sh ${uninstaller}")
message(STATUS "(your settings in ~/.local/share/velcvx and the cache in ~/.cache/velcvx stay; remove")
message(STATUS "those folders as well to forget them)")
