# Cross-builds for 64-bit Windows with Debian's mingw-w64 (posix threads, for
# std::thread and std::mutex) against the static libraries that
# scripts/windows-deps builds, and runs what it builds under wine64.
#
#   cmake -S . -B build-windows \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake
#
# The dependency prefix comes from -DVELMORA_WINDOWS_DEPS_PREFIX=..., else from
# the environment variable of that name, else from
# `scripts/windows-deps --print-prefix`.
#
# Boost and nlohmann-json are header-only and come from Debian's /usr/include:
# scripts/windows-deps links just those two trees into the prefix's include/
# and puts their CMake packages beside (Boost's with a static Boost.URL built
# for Windows), so find_package(Boost CONFIG COMPONENTS url) and
# find_package(nlohmann_json) work as on Linux while the rest of
# /usr/include, glibc's headers above all, stays out of the Windows build.
#
# ctest runs the test programs through wine64; scripts/windows-smoke/run
# shows the Wine prefix it wants.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_velmora_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_velmora_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_velmora_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_velmora_triple}-windres)

# try_compile() projects read this file again: hand them the prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELMORA_WINDOWS_DEPS_PREFIX)

if(NOT VELMORA_WINDOWS_DEPS_PREFIX AND DEFINED ENV{VELMORA_WINDOWS_DEPS_PREFIX})
  set(VELMORA_WINDOWS_DEPS_PREFIX "$ENV{VELMORA_WINDOWS_DEPS_PREFIX}")
endif()
if(NOT VELMORA_WINDOWS_DEPS_PREFIX)
  # Asked anew at every configure, never cached: new sources or a new recipe
  # name a new prefix.
  get_filename_component(_velmora_deps_script "${CMAKE_CURRENT_LIST_DIR}/../../scripts/windows-deps" ABSOLUTE)
  execute_process(
    COMMAND "${_velmora_deps_script}" --print-prefix
    OUTPUT_VARIABLE VELMORA_WINDOWS_DEPS_PREFIX
    ERROR_VARIABLE _velmora_deps_error
    RESULT_VARIABLE _velmora_deps_result
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _velmora_deps_result EQUAL 0)
    message(FATAL_ERROR "no Windows dependency prefix: ${_velmora_deps_error}")
  endif()
  # Only a finished prefix carries the stamp.
  if(NOT EXISTS "${VELMORA_WINDOWS_DEPS_PREFIX}/.complete")
    message(FATAL_ERROR "the Windows dependencies in ${VELMORA_WINDOWS_DEPS_PREFIX} are not built: run ${_velmora_deps_script}")
  endif()
endif()

# Packages and libraries found in an earlier prefix are forgotten, or a
# build tree would mix two generations of the dependencies.
if(DEFINED CACHE{_VELMORA_WINDOWS_DEPS_PREFIX_USED}
   AND NOT _VELMORA_WINDOWS_DEPS_PREFIX_USED STREQUAL VELMORA_WINDOWS_DEPS_PREFIX)
  get_cmake_property(_velmora_cached CACHE_VARIABLES)
  foreach(_velmora_var IN LISTS _velmora_cached)
    get_property(_velmora_value CACHE "${_velmora_var}" PROPERTY VALUE)
    string(FIND "${_velmora_value}" "${_VELMORA_WINDOWS_DEPS_PREFIX_USED}/" _velmora_at)
    if(_velmora_at EQUAL 0 AND NOT _velmora_var STREQUAL "VELMORA_WINDOWS_DEPS_PREFIX")
      unset("${_velmora_var}" CACHE)
    endif()
  endforeach()
endif()
set(_VELMORA_WINDOWS_DEPS_PREFIX_USED "${VELMORA_WINDOWS_DEPS_PREFIX}" CACHE INTERNAL "")

set(CMAKE_FIND_ROOT_PATH /usr/${_velmora_triple} "${VELMORA_WINDOWS_DEPS_PREFIX}")
# Programs (openssl, nasm, python) run on the build machine; libraries,
# headers and CMake packages come only from the Windows roots.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything is static, libgcc, libstdc++ and winpthread included, so a
# program needs no DLL beside it; mingw's zlib ships both forms and FindZLIB
# would take the import library.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(ZLIB_USE_STATIC_LIBS ON)

# pkg-config (PortAudio, TurboJPEG) sees only the Windows .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${VELMORA_WINDOWS_DEPS_PREFIX}/lib/pkgconfig:/usr/${_velmora_triple}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_EXECUTABLE pkg-config CACHE FILEPATH "pkg-config of the build machine, pointed at the Windows .pc files")

find_program(VELMORA_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VELMORA_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VELMORA_WINE64}")
endif()
