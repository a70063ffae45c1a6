# Cross-compiles the core library and its tests for Windows x86-64 with mingw-w64.
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-posix.cmake
#
# The "-posix" compilers are the ones with the POSIX thread model: the default win32 variant of
# Debian's mingw-w64 has no std::thread or std::mutex. Everything is linked statically so that the
# test binary runs under Wine (or on Windows) without the compiler's DLLs beside it.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(tessaline_mingw_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${tessaline_mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${tessaline_mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${tessaline_mingw_triplet}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${tessaline_mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Run the cross-compiled tests (and GoogleTest's test discovery) under Wine when it is there.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR AND EXISTS /usr/lib/wine/wine64)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
endif()

# nlohmann/json is header-only and comes from Debian's host package. Its CMake package would add
# the host's /usr/include to the include path, where glibc's headers would shadow mingw's own. So
# the package is staged in the build tree with an include folder that holds nlohmann/ alone.
# (The toolchain file is also read by try_compile projects; they do not look for the package.)
if(CMAKE_BINARY_DIR AND EXISTS /usr/share/cmake/nlohmann_json/nlohmann_jsonConfig.cmake
   AND NOT CMAKE_BINARY_DIR MATCHES "/CMakeFiles/CMake(Scratch|Tmp)")
  set(tessaline_stage ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${tessaline_stage}/include ${tessaline_stage}/share/cmake)
  file(COPY /usr/share/cmake/nlohmann_json DESTINATION ${tessaline_stage}/share/cmake)
  if(NOT EXISTS ${tessaline_stage}/include/nlohmann)
    file(CREATE_LINK /usr/include/nlohmann ${tessaline_stage}/include/nlohmann SYMBOLIC)
  endif()
  set(nlohmann_json_DIR ${tessaline_stage}/share/cmake/nlohmann_json CACHE PATH
      "nlohmann/json staged for the cross build" FORCE)
endif()
