# A clock the test sets, for schedules and ages tested without waiting.
add_library(ozmi_settable_clock INTERFACE)
target_include_directories(ozmi_settable_clock INTERFACE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(ozmi_settable_clock INTERFACE ozmi_core)
