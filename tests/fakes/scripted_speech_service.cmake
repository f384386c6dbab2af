add_library(ozmi_fake_speech STATIC ${CMAKE_CURRENT_LIST_DIR}/scripted_speech_service.cpp)
target_include_directories(ozmi_fake_speech PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ozmi_fake_speech PUBLIC ozmi_core)
