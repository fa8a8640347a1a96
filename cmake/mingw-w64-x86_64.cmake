# Cross build of the Windows files for 64-bit Windows with MinGW-w64:
#   scripts/windows-deps.sh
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

# SQLite and OpenSSL for this build, made from Debian's source packages by
# scripts/windows-deps.sh; find_package looks there first.
get_filename_component(kq_mingw_deps "${CMAKE_CURRENT_LIST_DIR}/../build-deps/mingw-w64" ABSOLUTE)
if(EXISTS "${kq_mingw_deps}/include")
  list(PREPEND CMAKE_FIND_ROOT_PATH "${kq_mingw_deps}")
  list(PREPEND CMAKE_PREFIX_PATH "${kq_mingw_deps}")
endif()
