# Fails when one of PATTERNS (GoogleTest filter patterns, separated by semicolons) names no test case of
# EXECUTABLE: the cases were renamed, and the ThreadSanitizer run would quietly stop running them.
foreach(pattern ${PATTERNS})
    execute_process(COMMAND ${EXECUTABLE} --gtest_list_tests --gtest_filter=${pattern}
        OUTPUT_VARIABLE listed RESULT_VARIABLE status)
    # The listing names suites unindented and their cases indented; a pattern that matches has a case.
    if(NOT status EQUAL 0 OR NOT listed MATCHES "\n  [A-Za-z]")
        message(FATAL_ERROR "No test case matches the thread-test pattern ${pattern} in ${EXECUTABLE}")
    endif()
endforeach()
