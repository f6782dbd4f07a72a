cmake_minimum_required(VERSION 3.22)
# Installs the built library into a fresh prefix, then builds and runs the
# consumer against that prefix only, twice: as a CMake project that finds the
# installed package, and compiled by hand with the flags the installed
# pkg-config file gives.
foreach(variable BUILD_DIR CONSUMER_SOURCE WORK_DIR GENERATOR CXX_COMPILER VERSION)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "check_consumer.cmake needs -D${variable}=...")
    endif()
endforeach()
if(NOT PKG_CONFIG)
    message(FATAL_ERROR "pkg-config was not found when the build was configured: install it "
        "(apt-get install pkg-config) and configure again")
endif()
if(NOT LIBDIR)
    set(LIBDIR lib)
endif()
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
set(pc_dir ${prefix}/${LIBDIR}/pkgconfig)

function(run_step)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "step failed (${status}): ${ARGN}\n${out}\n${err}")
    endif()
endfunction()

# Runs a consumer program and checks what it printed: the version it was
# compiled against and that of the library it loaded must both be the
# version of the package.
function(run_consumer what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
        TIMEOUT 120)
    message(STATUS "${what}: ${out}")
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${what} consumer failed (${status})\n${out}\n${err}")
    endif()
    string(FIND "${out}" "version=${VERSION}\n" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${what} consumer did not report version ${VERSION}: ${out}")
    endif()
    # The library it loaded, asked at run time: the string and the numbers.
    string(REPLACE "." " " numbers "${VERSION}")
    string(FIND "${out}" "loaded=${VERSION} ${numbers}\n" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${what} consumer did not load a library of version ${VERSION}: ${out}")
    endif()
endfunction()

run_step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# --- CMake: find_package ---------------------------------------------------
run_step(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run_step(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run_consumer("CMake" ${WORK_DIR}/build/consumer)

# --- pkg-config ------------------------------------------------------------
# The install's pkgconfig folder only (PKG_CONFIG_LIBDIR replaces the default
# search path), so a copy installed on this machine cannot stand in for it.
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
set(ENV{PKG_CONFIG_LIBDIR} ${pc_dir})
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

function(pkg_config output)
    execute_process(COMMAND ${PKG_CONFIG} ${ARGN} CrvHxDispatch
        RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "pkg-config ${ARGN} CrvHxDispatch failed (${status}):\n${out}\n${err}")
    endif()
    set(${output} "${out}" PARENT_SCOPE)
endfunction()

pkg_config(modversion --modversion)
if(NOT modversion STREQUAL VERSION)
    message(FATAL_ERROR "pkg-config reports version '${modversion}', the package is ${VERSION}")
endif()
# The file is relocatable: its directories must lead into this prefix, which
# is not the one the build was configured for.
pkg_config(includedir --variable=includedir)
pkg_config(libdir --variable=libdir)
get_filename_component(includedir "${includedir}" REALPATH)
get_filename_component(libdir "${libdir}" REALPATH)
get_filename_component(real_prefix "${prefix}" REALPATH)
string(FIND "${includedir}" "${real_prefix}/" at_include)
string(FIND "${libdir}" "${real_prefix}/" at_lib)
if(NOT at_include EQUAL 0 OR NOT EXISTS ${includedir}/CrvHxDispatch.h)
    message(FATAL_ERROR "pkg-config's includedir (${includedir}) is not the install's headers")
endif()
if(NOT at_lib EQUAL 0)
    message(FATAL_ERROR "pkg-config's libdir (${libdir}) is not in the install ${prefix}")
endif()

pkg_config(flags --cflags --libs)
message(STATUS "pkg-config --cflags --libs CrvHxDispatch: ${flags}")
separate_arguments(flags UNIX_COMMAND "${flags}")
file(MAKE_DIRECTORY ${WORK_DIR}/pkgconfig)
run_step(${CXX_COMPILER} -std=c++17 ${CONSUMER_SOURCE}/main.cpp ${flags}
    -o ${WORK_DIR}/pkgconfig/consumer)
# The file gives no run path, as for any library in a system folder: the
# loader finds the installed library through LD_LIBRARY_PATH.
run_consumer("pkg-config" ${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${libdir}"
    ${WORK_DIR}/pkgconfig/consumer)
