# The Windows packages, from a MinGW cross build (cpack -G ZIP, cpack -G NSIS):
#   korvex-<version>-win64.zip  the portable folder: unzip and run
#   korvex-<version>-win64.exe  an installer into Program Files\korvex
# What differs per generator is in windows-package-options.cmake, read by
# cpack itself.
set(CPACK_GENERATOR ZIP NSIS)
# The packages hold the programs alone: a window program of the Qt view
# would need Qt's DLLs and plug-ins beside it (windeployqt), which they lack.
if(TARGET korvex_gui AND KORVEX_VIEW STREQUAL "qt")
  message(WARNING "the Windows packages hold no Qt DLLs: korvex_gui.exe of the Qt view will not "
                  "start from them; package the Win32 view (KORVEX_VIEW=win32)")
endif()
unset(CPACK_PACKAGING_INSTALL_PREFIX)
set(CPACK_PACKAGE_FILE_NAME korvex-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_INSTALL_DIRECTORY korvex)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY korvex)
set(CPACK_RESOURCE_FILE_LICENSE ${KORVEX_LICENSE_FILE})
# Only the window program gets a Start-menu entry (korvex-flash is run from
# a console).
if(TARGET korvex_gui)
  set(CPACK_PACKAGE_EXECUTABLES korvex_gui "korvex GUI")
endif()
# The installed apps list shows the installed icon (backslashes doubled for
# the file that carries this to cpack).
set(CPACK_NSIS_INSTALLED_ICON_NAME "share\\\\korvex\\\\korvex_gui.ico")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/packaging/windows/windows-package-options.cmake)
