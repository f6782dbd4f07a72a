cmake_minimum_required(VERSION 3.22)
# The ABI check's rule, on the fixture library's variants: a baseline is
# written from the base variant with scripts/check-abi.sh --update, then each
# variant is compared with it and must get the expected verdict (0 passes,
# 1 fails).
#
#   cmake -DCHECK=<check-abi.sh> -DBASH=<bash> -DHEADERS=<tests/abi>
#         -DWORK_DIR=<dir> "-DCASES=<name>=<library>=<expected>;..."
#         -P check_abi_policy.cmake   (the first case is the base)
foreach(variable CHECK BASH HEADERS WORK_DIR CASES)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "check_abi_policy.cmake needs -D${variable}=...")
    endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(baseline ${WORK_DIR}/fixture.abi)

set(first ON)
set(wrong "")
foreach(case IN LISTS CASES)
    string(REPLACE "=" ";" fields "${case}")
    list(GET fields 0 name)
    list(GET fields 1 library)
    list(GET fields 2 expected)
    if(first)
        execute_process(COMMAND ${BASH} ${CHECK} --update --baseline ${baseline} --headers ${HEADERS} ${library}
            RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "writing the baseline from ${name} failed (${status}):\n${out}\n${err}")
        endif()
        set(first OFF)
    endif()
    execute_process(COMMAND ${BASH} ${CHECK} --baseline ${baseline} --headers ${HEADERS} ${library}
        RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    message(STATUS "${name}: status ${status} (expected ${expected})")
    if(NOT status EQUAL expected)
        string(APPEND wrong "\n--- ${name}: status ${status}, expected ${expected}\n${out}\n${err}")
    endif()
endforeach()
if(wrong)
    message(FATAL_ERROR "the ABI check gave the wrong verdict:${wrong}")
endif()
