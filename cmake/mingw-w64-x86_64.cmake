# Cross build of kqApi.dll and kqTest.exe for 64-bit Windows with MinGW-w64:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(kq_mingw_triple x86_64-w64-mingw32)

# The -posix compilers use the posix thread model; the plain ones have no
# std::thread or std::mutex.
set(CMAKE_C_COMPILER ${kq_mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${kq_mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${kq_mingw_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${kq_mingw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The runtime (libgcc, libstdc++, winpthread) is linked in, so kqApi.dll and
# kqTest.exe need nothing beside them but system DLLs.
set(kq_static_runtime "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${kq_static_runtime}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${kq_static_runtime}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${kq_static_runtime}")
