cmake_minimum_required(VERSION 3.22)
# The installed package as a Windows user gets it: installs the built library
# into a fresh prefix, then builds the consumer against that prefix only,
# twice, and runs each under the emulator:
# - as a CMake project configured with the same cross toolchain, which finds
#   the installed package;
# - compiled by hand with the cross compiler and the flags of the installed
#   pkg-config file (read by the build machine's pkg-config).
# Each program gets the installed DLLs (CrvHxDispatch.dll and the MinGW
# runtime it shares with its programs) beside it, where Windows looks for
# them, as a user copies them.
foreach(variable BUILD_DIR CONSUMER_SOURCE WORK_DIR GENERATOR TOOLCHAIN_FILE EMULATOR CXX_COMPILER VERSION)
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

# Runs a consumer under the emulator and checks what it printed: the version
# it was compiled against and that of the library it loaded must both be
# the version of the package.
function(run_consumer what program)
    execute_process(COMMAND ${EMULATOR} ${program}
        RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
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
foreach(installed bin/CrvHxDispatch.dll bin/libstdc++-6.dll bin/libgcc_s_seh-1.dll bin/libwinpthread-1.dll ${LIBDIR}/libCrvHxDispatch.dll.a ${LIBDIR}/pkgconfig/CrvHxDispatch.pc
        ${LIBDIR}/cmake/CrvHxDispatch/CrvHxDispatchConfig.cmake include/CrvHxDispatch/CrvHxDispatch.h)
    if(NOT EXISTS ${prefix}/${installed})
        message(FATAL_ERROR "the install has no ${installed}")
    endif()
endforeach()

# --- CMake: find_package ---------------------------------------------------
run_step(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}
    -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_FIND_ROOT_PATH=${prefix}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run_step(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
file(GLOB installed_dlls ${prefix}/bin/*.dll)
file(COPY ${installed_dlls} DESTINATION ${WORK_DIR}/build)
run_consumer("CMake" ${WORK_DIR}/build/consumer.exe)

# --- pkg-config ------------------------------------------------------------
# The install's pkgconfig folder only (PKG_CONFIG_LIBDIR replaces the default
# search path): the build machine's own .pc files are Linux ones.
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
pkg_config(bindir --variable=bindir)
if(NOT EXISTS ${bindir}/CrvHxDispatch.dll)
    message(FATAL_ERROR "pkg-config's bindir (${bindir}) has no CrvHxDispatch.dll")
endif()

pkg_config(flags --cflags --libs)
message(STATUS "pkg-config --cflags --libs CrvHxDispatch: ${flags}")
separate_arguments(flags UNIX_COMMAND "${flags}")
# The toolchain's linker flags for programs, as the CMake consumer gets them.
separate_arguments(link_flags UNIX_COMMAND "${EXE_LINKER_FLAGS}")
set(out_dir ${WORK_DIR}/pkgconfig)
file(MAKE_DIRECTORY ${out_dir})
run_step(${CXX_COMPILER} -std=c++17 ${CONSUMER_SOURCE}/main.cpp ${flags} ${link_flags}
    -o ${out_dir}/consumer.exe)
file(GLOB installed_dlls ${bindir}/*.dll)
file(COPY ${installed_dlls} DESTINATION ${out_dir})
run_consumer("pkg-config" ${out_dir}/consumer.exe)
