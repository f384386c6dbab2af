# The speech service's WebSocket endpoint, played on 127.0.0.1 for the speech client's tests.
add_library(ozmi_fake_speech_server STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_speech_server.cpp)
target_include_directories(ozmi_fake_speech_server PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(ozmi_fake_speech_server
    PUBLIC ozmi_strict Qt6::Core Qt6::Network Qt6::WebSockets
    PRIVATE nlohmann_json::nlohmann_json)
