# launcher_start: first and warm start of the launcher against plain zstd decoding of the same
# frame, and the launcher's CRC-32 against zlib's, on a payload of about 30 MB.
if(TARGET keyspark_launcher_core AND TARGET launcher_harness)
  find_package(ZLIB REQUIRED)
  add_executable(launcher_start ${CMAKE_CURRENT_LIST_DIR}/launcher_start.cc)
  target_link_libraries(launcher_start PRIVATE keyspark_launcher_core keyspark_pack_lib ZLIB::ZLIB)
  target_compile_definitions(launcher_start PRIVATE LAUNCHER_HARNESS="$<TARGET_FILE:launcher_harness>")
  add_dependencies(launcher_start launcher_harness)
endif()
