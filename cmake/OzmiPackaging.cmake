# What an installation holds beyond the files each folder installs itself (the program in bin/, its pictures in
# share/ozmi/icons/, its prompt in share/ozmi/): a desktop entry and an icon, so that menus and launchers list
# Ozmi, and the settings that let `cpack` build a Debian package of it all.

install(FILES ${PROJECT_SOURCE_DIR}/resources/ozmi.desktop DESTINATION share/applications)
# The icon theme's folders are named after the picture's size, which must match it: logo.png is 128 x 128.
install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/logo.png
        DESTINATION share/icons/hicolor/128x128/apps
        RENAME ozmi.png)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ozmi)
set(CPACK_PACKAGE_VENDOR "Ozmi")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Voice dictation into any application, with AI notes")
set(CPACK_PACKAGE_DESCRIPTION
    "Ozmi hears the microphone on this computer (or through a cloud speech service), types what you say into the "
    "focused application, "
    "answers a few voice commands and turns the day's dictation into tasks and to-do items.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Ozmi maintainers <maintainers@ozmi.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${OZMI_MAKER_URL}")

# The tools the application tracker and the clipboard run (xclip in X11 sessions, wl-clipboard in Wayland ones),
# Qt's X11 platform plugin and the certificate authorities of the cloud services' TLS, which no library dependency
# names.
# The local speech engine's server runs on the system's Python, in an environment Ozmi makes on first start.
set(OZMI_RUNTIME_TOOLS "xdotool, wmctrl, xclip, wl-clipboard, qt6-qpa-plugins, ca-certificates, python3, python3-venv")
find_program(OZMI_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(OZMI_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "${OZMI_RUNTIME_TOOLS}")
else()
    # Without dpkg-dev the libraries are named by hand: the Debian 12 packages the program links.
    set(CPACK_DEBIAN_PACKAGE_DEPENDS
        "libqt6core6, libqt6gui6, libqt6widgets6, libqt6network6, libqt6websockets6, libqt6multimedia6, "
        "libqt6dbus6, libsqlitecpp0, libsqlite3-0, libcurl4, libxcb1, libxcb-keysyms1, libx11-6, libxtst6, libxi6, "
        "libwayland-client0, libxkbcommon0, ${OZMI_RUNTIME_TOOLS}")
endif()

include(CPack)
