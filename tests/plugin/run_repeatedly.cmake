cmake_minimum_required(VERSION 3.22)
# Runs one program RUNS times, each with a deadline of DEADLINE seconds, and
# fails unless every run ended with exit status EXPECTED: a run that hangs
# (its deadline passes) or ends otherwise is named with what it printed. The
# runs stop at the first failure, unless ALL is set (to count them).
#
#   cmake -DPROGRAM=<exe> "-DARGS=<a;b>" -DEXPECTED=<status> -DRUNS=<n>
#         -DDEADLINE=<seconds> ["-DEMULATOR=<wine-run.sh;prefix>"] [-DALL=ON]
#         -P run_repeatedly.cmake
foreach(variable PROGRAM EXPECTED RUNS DEADLINE)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "run_repeatedly.cmake needs -D${variable}=...")
    endif()
endforeach()
set(failures "")
set(failed 0)
set(made 0)
foreach(run RANGE 1 ${RUNS})
    if(failed GREATER 0 AND NOT ALL)
        break()
    endif()
    math(EXPR made "${made} + 1")
    execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${ARGS}
        RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT ${DEADLINE})
    if(NOT status STREQUAL "${EXPECTED}")
        math(EXPR failed "${failed} + 1")
        string(APPEND failures "run ${run}: exit status '${status}', expected ${EXPECTED}\n"
                               "  output: ${output}\n  errors: ${errors}\n")
    endif()
endforeach()
if(failed GREATER 0)
    message(FATAL_ERROR "${failed} of ${made} runs (of ${RUNS}) of ${PROGRAM} ${ARGS} failed:\n${failures}")
endif()
message(STATUS "${RUNS} of ${RUNS} runs ended with status ${EXPECTED}")
