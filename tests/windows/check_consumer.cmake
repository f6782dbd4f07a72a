cmake_minimum_required(VERSION 3.25)
# The installed package as a Windows user gets it: installs the built library
# into a fresh prefix, configures and builds the consumer project with the
# same cross toolchain against that prefix only, puts the installed DLL beside
# the consumer (where Windows looks for it) and runs the consumer under the
# emulator.
foreach(variable BUILD_DIR CONSUMER_SOURCE WORK_DIR GENERATOR TOOLCHAIN_FILE EMULATOR)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "check_consumer.cmake needs -D${variable}=...")
    endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run_step)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "step failed (${status}): ${ARGN}\n${out}\n${err}")
    endif()
endfunction()

run_step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(installed bin/CrvHxDispatch.dll lib/libCrvHxDispatch.dll.a)
    if(NOT EXISTS ${prefix}/${installed})
        message(FATAL_ERROR "the install has no ${installed}")
    endif()
endforeach()
run_step(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}
    -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_FIND_ROOT_PATH=${prefix}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run_step(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
file(COPY ${prefix}/bin/CrvHxDispatch.dll DESTINATION ${WORK_DIR}/build)
execute_process(COMMAND ${EMULATOR} ${WORK_DIR}/build/consumer.exe
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
message(STATUS "${out}")
if(NOT status EQUAL 0)
    message(FATAL_ERROR "consumer failed (${status})\n${err}")
endif()
