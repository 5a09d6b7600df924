# Windows: one set of files in two layouts, from the same build.
#
# Installed (the default install, the NSIS installer): bin\ for the programs,
# share\korvex\ for the resource file (and the icon of the installed apps
# list), as on Linux, so the installed programs keep their settings in
# %APPDATA%\korvex\ and never write beside themselves.
#
# Portable (the component "portable", only installed when asked for, as the
# zip does): everything in one folder. The resource file beside the programs
# is what makes them keep their settings there, so it goes into the folder
# even when no window program is built: korvex-flash then reads the settings
# beside itself as well.
set(KORVEX_LICENSE_FILE ${CMAKE_SOURCE_DIR}/packaging/debian/copyright)

install(TARGETS ${KORVEX_PROGRAMS} RUNTIME DESTINATION bin COMPONENT installed)
install(FILES resources/korvex_gui.uir packaging/windows/korvex_gui.ico DESTINATION share/korvex
        COMPONENT installed)
install(FILES README.md DESTINATION . COMPONENT installed)
install(FILES ${KORVEX_LICENSE_FILE} DESTINATION . RENAME LICENSE.txt COMPONENT installed)

install(TARGETS ${KORVEX_PROGRAMS} RUNTIME DESTINATION . COMPONENT portable EXCLUDE_FROM_ALL)
install(FILES resources/korvex_gui.uir README.md DESTINATION . COMPONENT portable
        EXCLUDE_FROM_ALL)
install(FILES ${KORVEX_LICENSE_FILE} DESTINATION . RENAME LICENSE.txt COMPONENT portable
        EXCLUDE_FROM_ALL)
