# Every source file that only one operating system builds, by layer, and what those files link. The program's
# build (src/) and the Windows cross-build of the back-ends (windows/) both take their lists from here, so that a
# back-end is added in one place.
#
#   OZMI_BASE_PLATFORM_SOURCES  the base layer's files for this system (files, log, locations)
#   OZMI_CORE_PLATFORM_SOURCES  the back-ends of the core's seams (typing, clipboard, tools, windows, processes)
#   OZMI_UI_PLATFORM_SOURCES    the back-ends that need the GUI's event loop (global hotkeys)
#   OZMI_APP_PLATFORM_SOURCES   the program's choice of this system's back-ends, one per seam
#   OZMI_CORE_PLATFORM_LIBRARIES, OZMI_UI_PLATFORM_LIBRARIES  what those link
#   OZMI_CORE_PLATFORM_PUBLIC_LIBRARIES  what those link and hand on to whatever links the core
#   OZMI_PLATFORM_DEFINITIONS   compile definitions every file of the program sees

set(OZMI_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/../src)
cmake_path(NORMAL_PATH OZMI_SOURCE_ROOT)

if(WIN32)
    set(OZMI_BASE_PLATFORM_SOURCES
        base/log_file_win.cpp
        base/log_placement_win.cpp
        base/os_win.cpp
        base/private_file_win.cpp
        base/win32_text_win.cpp)
    set(OZMI_CORE_PLATFORM_SOURCES
        platform/clipboard_win.cpp
        platform/external_tool_win.cpp
        platform/input_synthesizer_win.cpp
        platform/instance_control_win.cpp
        platform/loopback_guard_win.cpp
        platform/process_table_win.cpp
        platform/user_input_win.cpp
        platform/window_list_win.cpp)
    set(OZMI_UI_PLATFORM_SOURCES
        platform/global_hotkeys_win.cpp)
    set(OZMI_APP_PLATFORM_SOURCES
        app/session_backends_win.cpp)
    set(OZMI_CORE_PLATFORM_LIBRARIES user32 ws2_32 shell32 ole32)
    set(OZMI_CORE_PLATFORM_PUBLIC_LIBRARIES "")
    set(OZMI_UI_PLATFORM_LIBRARIES user32)
    # Windows 10 is the oldest system the program supports; the wide-character API throughout.
    set(OZMI_PLATFORM_DEFINITIONS _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
else()
    set(OZMI_BASE_PLATFORM_SOURCES
        base/log_file_posix.cpp
        base/log_placement_posix.cpp
        base/os_posix.cpp
        base/private_file_posix.cpp)
    set(OZMI_CORE_PLATFORM_SOURCES
        platform/external_tool_posix.cpp
        platform/loopback_guard_posix.cpp
        platform/process_table_linux.cpp
        platform/termination_signal_posix.cpp
        analytics/system_info_posix.cpp)
    set(OZMI_UI_PLATFORM_SOURCES
        platform/global_hotkeys_x11.h
        platform/global_hotkeys_x11.cpp)
    set(OZMI_APP_PLATFORM_SOURCES "")
    set(OZMI_CORE_PLATFORM_LIBRARIES "")
    set(OZMI_CORE_PLATFORM_PUBLIC_LIBRARIES "")
    set(OZMI_UI_PLATFORM_LIBRARIES PkgConfig::OZMI_XCB)
    set(OZMI_PLATFORM_DEFINITIONS "")
endif()

if(UNIX AND NOT APPLE)
    # X11 and Wayland sessions alike: each back-end is chosen at start-up by what the session offers
    # (app/session_backends_linux.cpp).
    list(APPEND OZMI_CORE_PLATFORM_SOURCES
        platform/clipboard_wayland.cpp
        platform/clipboard_x11.cpp
        platform/input_synthesizer_x11.h
        platform/input_synthesizer_x11.cpp
        platform/input_synthesizer_wayland.h
        platform/input_synthesizer_wayland.cpp
        platform/input_synthesizer_portal.h
        platform/input_synthesizer_portal.cpp
        platform/portal_client.h
        platform/portal_client.cpp
        platform/instance_control_dbus.cpp
        platform/dbus_session.h
        platform/dbus_session.cpp
        platform/wayland_connection.h
        platform/wayland_connection.cpp
        platform/user_input_x11.cpp
        platform/window_list_x11.cpp
        platform/window_list_wayland.cpp)
    # The protocol code is made in src/platform, from our own protocol descriptions.
    list(APPEND OZMI_CORE_PLATFORM_LIBRARIES X11::X11 X11::Xtst X11::Xi X11::xcb ozmi_wayland_protocols)
    # The desktop portal and the command line's route to the running instance speak D-Bus.
    list(APPEND OZMI_CORE_PLATFORM_PUBLIC_LIBRARIES Qt6::DBus)
    list(APPEND OZMI_UI_PLATFORM_SOURCES platform/global_hotkeys_portal.h platform/global_hotkeys_portal.cpp)
    list(APPEND OZMI_APP_PLATFORM_SOURCES app/session_backends_linux.cpp)
endif()

list(TRANSFORM OZMI_BASE_PLATFORM_SOURCES PREPEND ${OZMI_SOURCE_ROOT}/)
list(TRANSFORM OZMI_CORE_PLATFORM_SOURCES PREPEND ${OZMI_SOURCE_ROOT}/)
list(TRANSFORM OZMI_UI_PLATFORM_SOURCES PREPEND ${OZMI_SOURCE_ROOT}/)
list(TRANSFORM OZMI_APP_PLATFORM_SOURCES PREPEND ${OZMI_SOURCE_ROOT}/)
