# Cross-builds for 64-bit Windows with Debian's MinGW-w64. The posix thread model is the one whose libstdc++ has
# std::thread, std::mutex and std::condition_variable; the runtime is linked statically so that an executable
# needs no DLL beside it (a test run under Wine finds no libstdc++-6.dll on its own).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OZMI_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OZMI_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OZMI_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${OZMI_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${OZMI_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread go into each executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test executables run under Wine when CTest starts them from a Linux build machine.
find_program(OZMI_WINE_PROGRAM NAMES wine wine64)
if(OZMI_WINE_PROGRAM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${OZMI_WINE_PROGRAM})
endif()
