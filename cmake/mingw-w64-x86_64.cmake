# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 posix-threads compilers (std::thread needs them).
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DKEYSPARK_WINDOWS_DEPS="$(scripts/windows-deps.sh | tail -n 1)" [-DKEYSPARK_WINDOWS_WINE=ON]
# KEYSPARK_WINDOWS_DEPS is the prefix of the cross-built Tcl/Tk/zstd; the environment variable of the same
# name is used when the cache variable is not given.
# KEYSPARK_WINDOWS_WINE=ON runs cross-built programs (ctest, try_run) under wine with a WINEPREFIX private
# to the build folder, so tests never touch the user's own wine setup.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KEYSPARK_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KEYSPARK_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KEYSPARK_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KEYSPARK_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${KEYSPARK_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KEYSPARK_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT KEYSPARK_WINDOWS_DEPS AND DEFINED ENV{KEYSPARK_WINDOWS_DEPS})
  set(KEYSPARK_WINDOWS_DEPS "$ENV{KEYSPARK_WINDOWS_DEPS}")
endif()
set(KEYSPARK_WINDOWS_DEPS "${KEYSPARK_WINDOWS_DEPS}" CACHE PATH
    "Prefix of the cross-built Windows dependencies (printed by scripts/windows-deps.sh)")
option(KEYSPARK_WINDOWS_WINE "Run cross-built programs under wine" OFF)

# try_compile projects re-read this file without the cache; hand the variables on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KEYSPARK_WINDOWS_DEPS KEYSPARK_WINDOWS_WINE)

set(CMAKE_FIND_ROOT_PATH /usr/${KEYSPARK_MINGW_TRIPLET})
if(KEYSPARK_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${KEYSPARK_WINDOWS_DEPS}")
endif()
# Build tools come from the build machine; headers, libraries and packages only from the target roots.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(KEYSPARK_WINDOWS_WINE)
  find_program(KEYSPARK_WINE_PROGRAM NAMES wine REQUIRED)
  # Every run goes through the wrapper: a prefix private to the build folder, with no COM link in it.
  # tcl86.dll, tk86.dll, zlib1.dll, libhamlib-4.dll (and rigctld.exe, on PATH) are found in the
  # dependencies' bin folder; the MinGW runtime is linked statically. The programs run so are test
  # programs: one that wine failed to start runs again.
  get_filename_component(_keyspark_source_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "${_keyspark_source_dir}/scripts/wine-run.sh"
      --test
      "${CMAKE_BINARY_DIR}/wine-prefix"
      "${KEYSPARK_WINDOWS_DEPS}/bin")
endif()
