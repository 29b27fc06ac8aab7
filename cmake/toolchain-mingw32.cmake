# Cross build for 32-bit Windows with mingw-w64 (i686), run under Wine.
#
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake
#
# The posix thread model gives the tests std::thread and std::mutex; everything is linked
# statically, so the library and the test programs need no DLL besides the system's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(_zindle_triplet i686-w64-mingw32)
set(CMAKE_C_COMPILER ${_zindle_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_zindle_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_zindle_triplet}-windres)
set(CMAKE_AR ${_zindle_triplet}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_zindle_triplet}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${_zindle_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program the build runs (test discovery included) goes through Wine, with a prefix
# of its own in the build folder and the debug channels quiet.
find_program(ZINDLE_WINE NAMES wine REQUIRED)
set(ZINDLE_WINEPREFIX "" CACHE PATH "Wine prefix for running the test programs")
if(NOT ZINDLE_WINEPREFIX)
  set(ZINDLE_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "" FORCE)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR
    env WINEPREFIX=${ZINDLE_WINEPREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
    ${ZINDLE_WINE})

# The C++ run-time and winpthread are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
