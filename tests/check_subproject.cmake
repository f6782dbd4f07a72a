cmake_minimum_required(VERSION 3.22)
# Builds tests/subproject, which takes the library in with add_subdirectory
# and with FetchContent (from an archive of this source tree, by a file://
# URL: no network), and checks what a project that does so gets: the shared
# library and nothing else of this project's (no tests, no GoogleTest, no
# second copy of the library, no examples), its program runs against it,
# CTest sees only the project's own test, and the library's install rules
# come only with -DCRVHX_INSTALL=ON.
#
#   cmake -DSOURCE_DIR=<source tree> -DWORK_DIR=<dir> -DGENERATOR=<generator>
#         -DCXX_COMPILER=<c++> -DVERSION=<x.y.z> -DLIBDIR=<lib> [-DJOBS=<n>]
#         -P check_subproject.cmake
foreach(variable SOURCE_DIR WORK_DIR GENERATOR CXX_COMPILER VERSION LIBDIR)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "check_subproject.cmake needs -D${variable}=...")
    endif()
endforeach()
if(NOT JOBS)
    set(JOBS 2)
endif()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run_step)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "step failed (${status}): ${ARGN}\n${out}\n${err}")
    endif()
    set(step_output "${out}" PARENT_SCOPE)
endfunction()

# The source tree as a release archive would hold it: everything but build
# folders, packages and the repository.
file(GLOB entries RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
list(FILTER entries EXCLUDE REGEX "^(build.*|out|\\.git.*)$")
set(archive ${WORK_DIR}/CrvHxDispatch-source.tar.gz)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cfz ${archive} -- ${entries}
    WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not archive the source tree (${status}): ${err}")
endif()
file(SHA256 ${archive} archive_hash)

# Installed files of this library under a prefix.
function(installed_library_files output prefix)
    file(GLOB_RECURSE found RELATIVE ${prefix} ${prefix}/*CrvHxDispatch*)
    set(${output} "${found}" PARENT_SCOPE)
endfunction()

foreach(how add_subdirectory FetchContent)
    set(build ${WORK_DIR}/${how}/build)
    set(take_in -DCRVHX_TAKE_IN=${how})
    if(how STREQUAL "add_subdirectory")
        list(APPEND take_in -DCRVHX_SOURCE_DIR=${SOURCE_DIR})
    else()
        list(APPEND take_in "-DCRVHX_ARCHIVE=file://${archive}" -DCRVHX_ARCHIVE_SHA256=${archive_hash})
    endif()
    # GoogleTest may not even be looked for: with find_package(GTest)
    # disabled, a REQUIRED search fails the configuration.
    run_step(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/subproject -B ${build} -G ${GENERATOR}
        -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=Release
        -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON ${take_in})
    run_step(${CMAKE_COMMAND} --build ${build} --parallel ${JOBS})

    # One copy of the library: the shared one, no static build of the sources.
    file(GLOB_RECURSE built RELATIVE ${build} ${build}/*CrvHxDispatch*.a ${build}/*CrvHxDispatch*.so.${VERSION})
    list(FILTER built EXCLUDE REGEX "CMakeFiles/")
    list(LENGTH built built_count)
    if(NOT built_count EQUAL 1 OR NOT built MATCHES "libCrvHxDispatch\\.so\\.${VERSION}$")
        message(FATAL_ERROR "${how}: the build made ${built} instead of one libCrvHxDispatch.so.${VERSION}")
    endif()

    execute_process(COMMAND ${build}/consumer RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
        TIMEOUT 120)
    message(STATUS "${how}: ${out}")
    string(REPLACE "." " " numbers "${VERSION}")
    if(NOT status EQUAL 0 OR NOT out MATCHES "version=${VERSION}\nloaded=${VERSION} ${numbers}\n")
        message(FATAL_ERROR "${how}: the consumer failed (${status}) or did not report version ${VERSION}:\n${out}\n${err}")
    endif()

    # CTest of the including project runs its own test, none of the library's.
    execute_process(COMMAND ${CMAKE_CTEST_COMMAND} -N WORKING_DIRECTORY ${build}
        RESULT_VARIABLE status OUTPUT_VARIABLE out)
    if(NOT status EQUAL 0 OR NOT out MATCHES "Total Tests: 1\n" OR NOT out MATCHES "consumer\\.runs")
        message(FATAL_ERROR "${how}: CTest lists other tests than the project's own one:\n${out}")
    endif()

    # No install rules of the library by default: installing the project
    # installs its program only.
    set(prefix ${WORK_DIR}/${how}/prefix-default)
    run_step(${CMAKE_COMMAND} --install ${build} --prefix ${prefix})
    installed_library_files(found ${prefix})
    if(found)
        message(FATAL_ERROR "${how}: without CRVHX_INSTALL the project installed the library's ${found}")
    endif()
    if(NOT EXISTS ${prefix}/bin/consumer)
        message(FATAL_ERROR "${how}: the project's own program was not installed")
    endif()

    # With CRVHX_INSTALL=ON the library installs beside the project.
    set(prefix ${WORK_DIR}/${how}/prefix-install)
    run_step(${CMAKE_COMMAND} ${build} -DCRVHX_INSTALL=ON)
    run_step(${CMAKE_COMMAND} --build ${build} --parallel ${JOBS})
    run_step(${CMAKE_COMMAND} --install ${build} --prefix ${prefix})
    foreach(file ${LIBDIR}/libCrvHxDispatch.so.${VERSION} include/CrvHxDispatch/CrvHxDispatch.h
            ${LIBDIR}/cmake/CrvHxDispatch/CrvHxDispatchConfig.cmake ${LIBDIR}/pkgconfig/CrvHxDispatch.pc
            share/doc/CrvHxDispatch/LICENSE)
        if(NOT EXISTS ${prefix}/${file})
            installed_library_files(found ${prefix})
            message(FATAL_ERROR "${how}: with CRVHX_INSTALL=ON, ${file} was not installed (installed: ${found})")
        endif()
    endforeach()
    message(STATUS "${how}: library only, no tests or examples, install rules with CRVHX_INSTALL=ON")
endforeach()
