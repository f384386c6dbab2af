# Every target links ozmi_strict, so the language level, the warnings and Qt's strictness switches are set in
# one place.
add_library(ozmi_strict INTERFACE)
target_compile_features(ozmi_strict INTERFACE cxx_std_20)
target_compile_options(ozmi_strict INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                             -Wold-style-cast -Wcast-align -Woverloaded-virtual)
target_compile_definitions(ozmi_strict INTERFACE
    QT_NO_CAST_FROM_ASCII
    QT_NO_CONTEXTLESS_CONNECT
    QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
    QT_NO_KEYWORDS)
# GCC 12 reports std::string concatenation at -O2 and above as overlapping copies (its bug 105329).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(ozmi_strict INTERFACE -Wno-restrict)
endif()
if(OZMI_WERROR)
    target_compile_options(ozmi_strict INTERFACE -Werror)
endif()
if(OZMI_SANITIZE)
    target_compile_options(ozmi_strict INTERFACE -fsanitize=${OZMI_SANITIZE} -fno-omit-frame-pointer
                                                 -fno-sanitize-recover=all)
    target_link_options(ozmi_strict INTERFACE -fsanitize=${OZMI_SANITIZE})
endif()
