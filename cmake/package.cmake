# The Debian package of the windowed shell: `cpack -G DEB` in a build folder (see
# scripts/package.sh). It holds what the install rules install (cmake/install.cmake):
# the program and the desktop's files, never the local service. Its dependencies are
# computed from the program's libraries with dpkg-shlibdeps.
if(NOT LUMETRA_WINDOW)
  return()
endif()

# The files the package must hold, relative to the prefix, for its check.
get_property(installed GLOBAL PROPERTY LUMETRA_INSTALLED)
list(SORT installed)
list(JOIN installed "\n" installed_text)
file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/package/installed.txt" CONTENT "${installed_text}\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumetra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Lumetra)
set(CPACK_PACKAGE_CONTACT "Lumetra <hello@lumetra.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "workplace where people and agents are peers on shared things")
set(CPACK_PACKAGE_DESCRIPTION
    "Lumetra keeps the Lumetra web service's pages in a window beside your work and tells the service what only a desktop program can know: which application and window is in front and, when you turn them on, your calendar's coming events, the senders, dates and subjects of recent mail, and the Wi-Fi network's name.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX "${CMAKE_BINARY_DIR}/package")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://lumetra.app)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Links open in the desktop's browser through xdg-open; the sign-in's token is kept by
# a Secret Service; calendars are read from Evolution Data Server.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, gnome-keyring | kwalletmanager | keepassxc")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "evolution-data-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
