# Stages the Tcl and Tk script libraries that the Windows program loads, without what it never loads:
#   cmake -DDEPS=<windows deps prefix> -DOUTPUT=<folder> [-DSTAMP=<file>] -P stage_runtime-win32.cmake
# OUTPUT is made anew as OUTPUT/tcl8.6, OUTPUT/tk8.6 and OUTPUT/tcl8/8.5/msgcat-*.tm.
if(NOT DEPS OR NOT OUTPUT)
  message(FATAL_ERROR "DEPS and OUTPUT are required")
endif()
set(lib "${DEPS}/lib")
file(REMOVE_RECURSE "${OUTPUT}")
file(MAKE_DIRECTORY "${OUTPUT}/tcl8/8.5")

# Time zones, message catalogues, packages the program never requires and every encoding but the
# Windows code pages, the DOS ones and Latin-1 and -9 (UTF-8 and UTF-16 are built into Tcl).
file(COPY "${lib}/tcl8.6" DESTINATION "${OUTPUT}"
     REGEX "/tcl8\\.6/(tzdata|msgs|http[0-9.]*|opt[0-9.]*|tcltest[0-9.]*|platform[0-9.]*|dde[0-9.]*|reg[0-9.]*)$" EXCLUDE
     REGEX "/encoding/.*\\.enc$" EXCLUDE)
file(GLOB encodings "${lib}/tcl8.6/encoding/*.enc")
foreach(encoding IN LISTS encodings)
  get_filename_component(name "${encoding}" NAME_WE)
  if(name MATCHES "^(ascii|cp125[0-8]|cp437|cp850|iso8859-1|iso8859-15)$")
    file(COPY "${encoding}" DESTINATION "${OUTPUT}/tcl8.6/encoding")
  endif()
endforeach()

file(COPY "${lib}/tk8.6" DESTINATION "${OUTPUT}" REGEX "/tk8\\.6/(demos|images|msgs)$" EXCLUDE)

file(GLOB msgcat "${lib}/tcl8/8.5/msgcat-*.tm")
if(NOT msgcat)
  message(FATAL_ERROR "no msgcat module in ${lib}/tcl8/8.5")
endif()
file(COPY ${msgcat} DESTINATION "${OUTPUT}/tcl8/8.5")
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
