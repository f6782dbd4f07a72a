cmake_minimum_required(VERSION 3.22)
execute_process(COMMAND ${EMULATOR} ${HOST} ${LIBRARY} ${SCENARIO}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 50)
if(NOT status STREQUAL "${EXPECTED}")
    # What the host (or the emulator starting it) printed tells a fault of the
    # library from one of the environment.
    message(FATAL_ERROR "${SCENARIO}: exit status ${status}, expected ${EXPECTED}\n"
                        "output:\n${output}\nerrors:\n${errors}")
endif()
