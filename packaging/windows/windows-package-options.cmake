# Read by cpack for each generator of the Windows packages.
if(CPACK_GENERATOR STREQUAL "ZIP")
  # The portable layout only, as one zip with one top folder.
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL portable)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
elseif(CPACK_GENERATOR STREQUAL "NSIS")
  # The default install: the installed layout, with no page to choose parts.
  set(CPACK_MONOLITHIC_INSTALL ON)
  # Debian's Wine runs 64-bit programs only, and the programs are 64-bit.
  set(CPACK_NSIS_DEFINES "Target amd64-unicode")
  # The name under the pages instead of NSIS's (written here: CPack's own
  # setting adds a trim option that Linux's makensis refuses).
  string(APPEND CPACK_NSIS_DEFINES "\n  BrandingText \"korvex GUI ${CPACK_PACKAGE_VERSION}\"")
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
  set(CPACK_NSIS_PACKAGE_NAME "korvex GUI")
  set(CPACK_NSIS_DISPLAY_NAME "korvex GUI")
  # The program's icon (make-icon.sh).
  set(CPACK_NSIS_MUI_ICON "${CMAKE_CURRENT_LIST_DIR}/korvex_gui.ico")
  set(CPACK_NSIS_MUI_UNIICON "${CMAKE_CURRENT_LIST_DIR}/korvex_gui.ico")
  # Installing over an older version removes it first (silently under /S);
  # the settings in %APPDATA% are not the installer's and stay.
  set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
  # No "run now" on the last page: the installer runs elevated, and the
  # program would keep the administrator's settings, not the user's.
  # The PATH is left alone: CPack's code for it cuts a long PATH short.
  set(CPACK_NSIS_MODIFY_PATH OFF)
  # The installed apps list: the silent uninstall command, and NoModify and
  # NoRepair as the numbers Windows reads (CPack writes them as text).
  set(korvex_key
      "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\${CPACK_PACKAGE_INSTALL_REGISTRY_KEY}")
  set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS
      "WriteRegStr SHCTX '${korvex_key}' 'QuietUninstallString' '\"$INSTDIR\\Uninstall.exe\" /S'
  WriteRegDWORD SHCTX '${korvex_key}' 'NoModify' 1
  WriteRegDWORD SHCTX '${korvex_key}' 'NoRepair' 1")
endif()
