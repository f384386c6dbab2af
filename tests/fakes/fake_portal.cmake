# The desktop portal's remote-desktop and global-shortcuts interfaces, on a private bus.
add_library(ozmi_fake_portal STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_portal.cpp)
target_include_directories(ozmi_fake_portal PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ozmi_fake_portal PUBLIC ozmi_strict Qt6::DBus)
