# A transcription service on 127.0.0.1 that checks each uploaded form and WAV and answers by a script.
find_package(nlohmann_json REQUIRED)
add_library(ozmi_fake_transcription_server STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_transcription_server.cpp)
target_include_directories(ozmi_fake_transcription_server PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(ozmi_fake_transcription_server
    PUBLIC ozmi_strict Threads::Threads PRIVATE PkgConfig::CPP_HTTPLIB nlohmann_json::nlohmann_json)
