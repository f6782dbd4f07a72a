# The ABI checks (scripts/check-abi.sh, with abidw and abidiff of Debian's
# abigail-tools): the rule itself on a fixture library, and this build's
# library against the committed baseline. Linux builds only; without the
# tools they are left out, and say so.
if(CMAKE_CROSSCOMPILING OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    return()
endif()
find_program(CRVHX_ABIDW NAMES abidw)
find_program(CRVHX_ABIDIFF NAMES abidiff)
find_program(CRVHX_BASH NAMES bash)
if(NOT CRVHX_ABIDW OR NOT CRVHX_ABIDIFF OR NOT CRVHX_BASH)
    message(STATUS "abidw or abidiff not found (Debian: abigail-tools): the ABI checks are left out")
    return()
endif()

# The fixture's variants: the same SONAME name in folders of their own,
# built with debug information whatever the build type (the layouts come
# from it).
set(_crvhx_abi_cases "")
foreach(_crvhx_case
        "base;;1;0"
        "same;;1;0"
        "added-function;FIXTURE_ADDED_FUNCTION;1;0"
        "added-method;FIXTURE_ADDED_METHOD;1;0"
        "removed-function;FIXTURE_REMOVED;1;1"
        "changed-layout;FIXTURE_LAYOUT;1;1"
        "changed-layout-new-soname;FIXTURE_LAYOUT;2;0"
        "removed-function-new-soname;FIXTURE_REMOVED;2;0")
    list(GET _crvhx_case 0 _crvhx_name)
    list(GET _crvhx_case 1 _crvhx_define)
    list(GET _crvhx_case 2 _crvhx_soversion)
    list(GET _crvhx_case 3 _crvhx_expected)
    set(_crvhx_target CrvHxAbiFixture_${_crvhx_name})
    add_library(${_crvhx_target} SHARED ${CMAKE_CURRENT_SOURCE_DIR}/abi/Widget.cpp)
    if(_crvhx_define)
        target_compile_definitions(${_crvhx_target} PRIVATE ${_crvhx_define})
    endif()
    target_compile_options(${_crvhx_target} PRIVATE -g)
    set_target_properties(${_crvhx_target} PROPERTIES
        OUTPUT_NAME CrvHxAbiFixture
        SOVERSION ${_crvhx_soversion}
        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/abi-fixture/${_crvhx_name})
    list(APPEND _crvhx_abi_cases "${_crvhx_name}=$<TARGET_FILE:${_crvhx_target}>=${_crvhx_expected}")
endforeach()
add_test(NAME CrvHxDispatch.AbiCheckRule
    COMMAND ${CMAKE_COMMAND}
        -DCHECK=${PROJECT_SOURCE_DIR}/scripts/check-abi.sh
        -DBASH=${CRVHX_BASH}
        -DHEADERS=${CMAKE_CURRENT_SOURCE_DIR}/abi
        -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/abi-rule-check
        "-DCASES=${_crvhx_abi_cases}"
        -P ${CMAKE_CURRENT_SOURCE_DIR}/abi/check_abi_policy.cmake)
set_tests_properties(CrvHxDispatch.AbiCheckRule PROPERTIES TIMEOUT 120 LABELS packaging)

# This build's library against abi/libCrvHxDispatch.abi: builds with debug
# information only (the layouts come from it), and not under a sanitizer,
# whose instrumentation is no part of the ABI users get.
if(CMAKE_BUILD_TYPE MATCHES "^(Debug|RelWithDebInfo)$" AND NOT CRVHX_SANITIZE_ADDRESS
        AND NOT CRVHX_SANITIZE_UNDEFINED AND NOT CRVHX_SANITIZE_THREAD)
    add_test(NAME CrvHxDispatch.AbiBaseline
        COMMAND ${CRVHX_BASH} ${PROJECT_SOURCE_DIR}/scripts/check-abi.sh $<TARGET_FILE:CrvHxDispatch>)
    set_tests_properties(CrvHxDispatch.AbiBaseline PROPERTIES TIMEOUT 120 LABELS packaging)
else()
    message(STATUS "ABI baseline check left out: it needs a Debug or RelWithDebInfo build without sanitizers")
endif()
