# The Windows tree's dependencies: Tcl/Tk and zstd cross-built by scripts/windows-deps.sh, zlib from Debian's
# MinGW package, nlohmann/json (header only) and GoogleTest from the sources Debian ships. Each is an imported
# target under the name the Linux tree gets from pkg-config, so that the libraries link the same names.
if(NOT KEYSPARK_WINDOWS_DEPS OR NOT EXISTS "${KEYSPARK_WINDOWS_DEPS}/include/tcl.h")
  message(FATAL_ERROR "KEYSPARK_WINDOWS_DEPS must name the prefix printed by scripts/windows-deps.sh")
endif()

function(keyspark_windows_library target library)
  find_library(KEYSPARK_${library}_LIBRARY NAMES ${library} PATHS "${KEYSPARK_WINDOWS_DEPS}/lib" NO_DEFAULT_PATH REQUIRED)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} INTERFACE "${KEYSPARK_WINDOWS_DEPS}/include")
  target_link_libraries(${target} INTERFACE "${KEYSPARK_${library}_LIBRARY}" ${ARGN})
endfunction()

# Tk's import library needs Tcl's; both load tcl86.dll and tk86.dll from the program's folder.
keyspark_windows_library(keyspark_tcl tcl86)
keyspark_windows_library(PkgConfig::TK tk86 keyspark_tcl)
keyspark_windows_library(PkgConfig::ZSTD zstd)
# Hamlib's import library; libhamlib-4.dll is loaded from the program's folder.
if(NOT EXISTS "${KEYSPARK_WINDOWS_DEPS}/include/hamlib/rig.h")
  message(FATAL_ERROR "${KEYSPARK_WINDOWS_DEPS} has no Hamlib: it was built by an older scripts/windows-deps.sh; "
                      "run it again for the prefix it prints now")
endif()
keyspark_windows_library(PkgConfig::HAMLIB hamlib)

# Only the json headers: the host's include folder itself must not reach the cross compiler.
set(_json_dir "${CMAKE_BINARY_DIR}/third_party/include")
if(NOT EXISTS "${_json_dir}/nlohmann/json.hpp")
  if(NOT EXISTS /usr/include/nlohmann/json.hpp)
    message(FATAL_ERROR "nlohmann-json3-dev is missing")
  endif()
  file(MAKE_DIRECTORY "${_json_dir}")
  file(CREATE_LINK /usr/include/nlohmann "${_json_dir}/nlohmann" SYMBOLIC)
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE "${_json_dir}")

if(KEYSPARK_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

# The Windows icon file: the launcher's icon resource and "Keyspark.ico" beside the program, drawn by the
# same tool as the Linux icons.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(KEYSPARK_ICO ${CMAKE_BINARY_DIR}/Keyspark.ico)
add_custom_command(
  OUTPUT ${KEYSPARK_ICO}
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/gen_icon.py --ico ${KEYSPARK_ICO}
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/gen_icon.py
  COMMENT "Drawing Keyspark.ico"
  VERBATIM)
add_custom_target(keyspark_ico DEPENDS ${KEYSPARK_ICO})

# zlib linked in as well (the packer's CRC and the launcher's tests), not loaded from zlib1.dll.
set(ZLIB_LIBRARY /usr/${KEYSPARK_MINGW_TRIPLET}/lib/libz.a CACHE FILEPATH "")

# GCC 12's -Wrestrict misfires inside std::string's inlined copies at -O3 (GCC bug 105329).
add_compile_options(-Wno-restrict)

# One file per program: the MinGW runtime, libstdc++ and winpthread are linked in; only Windows' own DLLs,
# tcl86.dll, tk86.dll and libhamlib-4.dll are loaded at run time.
add_link_options(-static -static-libgcc -static-libstdc++)
# Windows 7 is the oldest system the program's calls need.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0601)
