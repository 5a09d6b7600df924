# The resources of korvex_gui.exe: its icon, the version information of the
# project's version, and the application manifest (packaging/windows/).
# Sets KORVEX_GUI_WIN32_RC to the generated .rc, to be added to the sources
# of the program: target_sources(korvex_gui PRIVATE ${KORVEX_GUI_WIN32_RC}).
if(NOT WIN32)
  return()
endif()
enable_language(RC)

set(KORVEX_WIN32_PACKAGING ${CMAKE_SOURCE_DIR}/packaging/windows)
set(korvex_resources_out ${CMAKE_BINARY_DIR}/packaging/windows)
# Windows versions have four numbers, each 0 to 65535.
set(korvex_version_parts)
foreach(part MAJOR MINOR PATCH TWEAK)
  set(number "${PROJECT_VERSION_${part}}")
  if(NOT number MATCHES "^[0-9]+$")
    set(number 0)
  endif()
  list(APPEND korvex_version_parts ${number})
endforeach()
string(REPLACE ";" "," KORVEX_VERSION_COMMAS "${korvex_version_parts}")
string(REPLACE ";" "." KORVEX_VERSION_QUAD "${korvex_version_parts}")

set(KORVEX_WIN32_MANIFEST ${korvex_resources_out}/korvex_gui.manifest)
configure_file(${KORVEX_WIN32_PACKAGING}/korvex_gui.manifest.in ${KORVEX_WIN32_MANIFEST} @ONLY)
set(KORVEX_GUI_WIN32_RC ${korvex_resources_out}/korvex_gui.rc)
configure_file(${KORVEX_WIN32_PACKAGING}/korvex_gui.rc.in ${KORVEX_GUI_WIN32_RC} @ONLY)
# windres is not asked which files a .rc reads: a new icon or manifest rebuilds it.
set_source_files_properties(${KORVEX_GUI_WIN32_RC} PROPERTIES
  OBJECT_DEPENDS "${KORVEX_WIN32_PACKAGING}/korvex_gui.ico;${KORVEX_WIN32_MANIFEST}")
