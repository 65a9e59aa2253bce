# Cross build for Windows with mingw-w64 (the posix threads variant, which std::thread and
# std::mutex need): 64-bit by default, 32-bit through toolchain-mingw-w64-i686.cmake. The
# runtime libraries are linked statically so that the DLL and the test programs depend
# only on system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
if(NOT ORV_MINGW_TRIPLE)
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(ORV_MINGW_TRIPLE x86_64-w64-mingw32)
endif()

set(CMAKE_C_COMPILER ${ORV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORV_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ORV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages are looked for under the mingw root first and then where the host project
# points (CMAKE_PREFIX_PATH, <Package>_DIR): an installed orvclient package for Windows
# lives outside the mingw root.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# -static makes ld take the archive of every library it can (libgcc, libstdc++,
# winpthread); the Windows system libraries are import archives and stay DLL imports.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# ctest runs the test programs through wine.
find_program(ORV_WINE_PROGRAM NAMES wine wine64)
if(ORV_WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORV_WINE_PROGRAM})
endif()
