# Draws the window icon with the icon tool and compares it with the checked-in one.
# Arguments: -DPYTHON= -DTOOL= -DOUT= -DEXPECTED=
execute_process(COMMAND ${PYTHON} ${TOOL} ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TOOL} failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT} ${EXPECTED} RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "${EXPECTED} is not what ${TOOL} draws: run `${TOOL} ${EXPECTED}`, or put the design back")
endif()
