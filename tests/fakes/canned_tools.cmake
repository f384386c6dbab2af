add_library(ozmi_canned_tools STATIC ${CMAKE_CURRENT_LIST_DIR}/canned_tools.cpp)
target_include_directories(ozmi_canned_tools PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ozmi_canned_tools PUBLIC ozmi_core)
