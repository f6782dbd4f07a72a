if(NOT CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
    find_program(CRVHX_NM NAMES nm REQUIRED)
    find_program(CRVHX_CXXFILT NAMES c++filt REQUIRED)
    add_test(NAME CrvHxDispatch.ExportedSymbols
        COMMAND ${CMAKE_COMMAND}
            -DLIBRARY=$<TARGET_FILE:CrvHxDispatch>
            -DNM=${CRVHX_NM}
            -DCXXFILT=${CRVHX_CXXFILT}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.cmake)
    set_tests_properties(CrvHxDispatch.ExportedSymbols PROPERTIES TIMEOUT 60 LABELS packaging)
endif()

# A sanitizer build's library needs the sanitizer runtime, which a plain
# consumer build does not link: the check applies to normal builds only.
# The consumer is built with CMake and with pkg-config; a pkg-config missing
# here fails the check rather than leaving half of it out.
find_program(CRVHX_PKG_CONFIG NAMES pkg-config pkgconf)
if(CRVHX_INSTALL AND NOT CMAKE_CROSSCOMPILING AND NOT CRVHX_SANITIZE_ADDRESS AND NOT CRVHX_SANITIZE_UNDEFINED
        AND NOT CRVHX_SANITIZE_THREAD)
    add_test(NAME CrvHxDispatch.InstalledConsumer
        COMMAND ${CMAKE_COMMAND}
            -DBUILD_DIR=${CMAKE_BINARY_DIR}
            -DCONSUMER_SOURCE=${CMAKE_CURRENT_SOURCE_DIR}/consumer
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/consumer-check
            -DGENERATOR=${CMAKE_GENERATOR}
            -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
            -DVERSION=${PROJECT_VERSION}
            -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
            -DPKG_CONFIG=${CRVHX_PKG_CONFIG}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/check_consumer.cmake)
    set_tests_properties(CrvHxDispatch.InstalledConsumer PROPERTIES TIMEOUT 300 LABELS packaging)
endif()

# A project that takes the library in as a subproject (add_subdirectory, and
# FetchContent from an archive of this tree) gets the library alone. It
# builds the library twice more, so it is left to normal builds on Linux.
if(NOT CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT CRVHX_SANITIZE_ADDRESS
        AND NOT CRVHX_SANITIZE_UNDEFINED AND NOT CRVHX_SANITIZE_THREAD)
    add_test(NAME CrvHxDispatch.Subproject
        COMMAND ${CMAKE_COMMAND}
            -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/subproject-check
            -DGENERATOR=${CMAKE_GENERATOR}
            -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
            -DVERSION=${PROJECT_VERSION}
            -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/check_subproject.cmake)
    set_tests_properties(CrvHxDispatch.Subproject PROPERTIES TIMEOUT 600 LABELS packaging)
endif()

# The installed headers as a user gets them: each compiles on its own, and
# none shows an internal type (the list: types that live in the sources and
# must stay out of include/).
set(CRVHX_INTERNAL_TYPES HXCompactLock HXListenerList HXInlineFirstList)
if(CRVHX_INSTALL AND NOT CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
    foreach(_crvhx_mode self-contained interface-only)
        set(_crvhx_test CrvHxDispatch.InstalledHeaders.${_crvhx_mode})
        add_test(NAME ${_crvhx_test}
            COMMAND ${CMAKE_COMMAND}
                -DBUILD_DIR=${CMAKE_BINARY_DIR}
                -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/installed-headers-${_crvhx_mode}
                -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
                -DMODE=${_crvhx_mode}
                "-DINTERNAL_TYPES=${CRVHX_INTERNAL_TYPES}"
                -P ${CMAKE_CURRENT_SOURCE_DIR}/check_installed_headers.cmake)
        set_tests_properties(${_crvhx_test} PROPERTIES TIMEOUT 300 LABELS packaging)
    endforeach()
endif()

# The programs the README and the user's guide show compile and run.
if(NOT CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT CRVHX_SANITIZE_ADDRESS
        AND NOT CRVHX_SANITIZE_UNDEFINED AND NOT CRVHX_SANITIZE_THREAD)
    add_test(NAME CrvHxDispatch.DocumentationPrograms
        COMMAND ${CMAKE_COMMAND}
            "-DFILES=${PROJECT_SOURCE_DIR}/README.md;${PROJECT_SOURCE_DIR}/docs/guide.md"
            -DINCLUDE_DIR=${PROJECT_SOURCE_DIR}/include
            -DLIBRARY=$<TARGET_FILE:CrvHxDispatch>
            -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/documentation-programs
            -P ${CMAKE_CURRENT_SOURCE_DIR}/check_doc_programs.cmake)
    set_tests_properties(CrvHxDispatch.DocumentationPrograms PROPERTIES TIMEOUT 300 LABELS docs)
endif()
