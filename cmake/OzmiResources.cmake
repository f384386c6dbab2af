# Files the program reads at run time live beside the executable in the build tree, in the same folder below
# share/ozmi once installed, where the program looks for them in that order.
#
#   ozmi_resource_files(TARGET name [FOLDER sub] FILES file...)
# copies the files into ${CMAKE_BINARY_DIR}/sub (or the build folder itself) whenever they change, as the target
# `name`, which every build makes, and installs them into share/ozmi/sub.
function(ozmi_resource_files)
    cmake_parse_arguments(ARG "" "TARGET;FOLDER" "FILES" ${ARGN})
    set(destination ${CMAKE_BINARY_DIR})
    set(installed share/ozmi)
    if(ARG_FOLDER)
        string(APPEND destination /${ARG_FOLDER})
        string(APPEND installed /${ARG_FOLDER})
    endif()
    set(copies "")
    foreach(source ${ARG_FILES})
        get_filename_component(name ${source} NAME)
        add_custom_command(
            OUTPUT ${destination}/${name}
            COMMAND ${CMAKE_COMMAND} -E copy_if_different ${source} ${destination}/${name}
            DEPENDS ${source}
            COMMENT "Copying ${name} beside the executable")
        list(APPEND copies ${destination}/${name})
    endforeach()
    add_custom_target(${ARG_TARGET} ALL DEPENDS ${copies})
    install(FILES ${ARG_FILES} DESTINATION ${installed})
endfunction()
