# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 toolchain (posix threads,
# which std::thread and std::mutex need), against the static libraries that
# scripts/build-windows-deps.sh puts into its prefix.
#
#   cmake -S . -B build-win -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DVANTOR_WIN_DEPS_PREFIX="$(scripts/build-windows-deps.sh)"
#
# The prefix may also come from the environment variable of the same name.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VANTOR_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VANTOR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VANTOR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VANTOR_MINGW_TRIPLE}-windres)

# The toolchain file is read again by every try_compile project, which sees no cache
# entries but those it is told to forward.
if(NOT VANTOR_WIN_DEPS_PREFIX AND DEFINED ENV{VANTOR_WIN_DEPS_PREFIX})
  set(VANTOR_WIN_DEPS_PREFIX "$ENV{VANTOR_WIN_DEPS_PREFIX}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VANTOR_WIN_DEPS_PREFIX)

# Headers and libraries only from the MinGW sysroot and the prefix, never from the
# build machine's /usr; programs (code generators, pkg-config) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VANTOR_MINGW_TRIPLE})
if(VANTOR_WIN_DEPS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${VANTOR_WIN_DEPS_PREFIX}")
  list(PREPEND CMAKE_PREFIX_PATH "${VANTOR_WIN_DEPS_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything links statically: the find modules take the archives, not the import
# libraries that Debian's MinGW zlib ships beside them.
set(ZLIB_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS ON)

# pkg-config reads only the Windows .pc files: the prefix's first, then the sysroot's.
set(PKG_CONFIG_EXECUTABLE pkg-config CACHE FILEPATH "")
set(_vantor_pc_dirs /usr/${VANTOR_MINGW_TRIPLE}/lib/pkgconfig)
if(VANTOR_WIN_DEPS_PREFIX)
  list(PREPEND _vantor_pc_dirs "${VANTOR_WIN_DEPS_PREFIX}/lib/pkgconfig")
endif()
string(REPLACE ";" ":" _vantor_pc_dirs "${_vantor_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_vantor_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")

# Programs built here (tests, generators run at build time) run under Wine.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(VANTOR_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
  if(VANTOR_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${VANTOR_WINE}")
  endif()
endif()
