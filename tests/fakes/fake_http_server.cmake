# A web service on 127.0.0.1 with scripted answers, for every client of an HTTP service.
add_library(ozmi_fake_http_server STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_http_server.cpp)
target_include_directories(ozmi_fake_http_server PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(ozmi_fake_http_server PUBLIC ozmi_strict Threads::Threads PRIVATE PkgConfig::CPP_HTTPLIB)
