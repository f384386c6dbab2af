# A session bus of the test's own.
add_library(ozmi_private_bus STATIC ${CMAKE_CURRENT_LIST_DIR}/private_bus.cpp)
target_include_directories(ozmi_private_bus PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ozmi_private_bus PUBLIC ozmi_test_support)
