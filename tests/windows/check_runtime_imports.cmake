cmake_minimum_required(VERSION 3.25)
# Fails when a Windows image imports a MinGW runtime DLL (libstdc++,
# libgcc_s, winpthreads, libatomic). The cross toolchain links that runtime
# statically, so the DLL and the programs run with nothing copied beside them;
# an import of one of these would make them fail to start on a machine (or a
# Wine prefix) without it.
#
#   cmake -DIMAGES=<a.dll;b.exe;...> -DOBJDUMP=<objdump> -P check_runtime_imports.cmake
foreach(variable IMAGES OBJDUMP)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "check_runtime_imports.cmake needs -D${variable}=...")
    endif()
endforeach()

set(failures "")
foreach(image IN LISTS IMAGES)
    if(image STREQUAL "")
        continue() # a program this build does not make
    endif()
    execute_process(COMMAND ${OBJDUMP} -p ${image}
        OUTPUT_VARIABLE raw RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "objdump -p failed on ${image}")
    endif()
    string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${raw}")
    if(imports STREQUAL "")
        string(APPEND failures "  ${image}: no import table found\n")
        continue()
    endif()
    set(names "")
    foreach(entry IN LISTS imports)
        string(REGEX REPLACE "^DLL Name: *" "" name "${entry}")
        string(STRIP "${name}" name)
        list(APPEND names "${name}")
        if(name MATCHES "^(libstdc\\+\\+|libgcc_s|libwinpthread|libatomic)[-_a-zA-Z0-9]*\\.dll$")
            string(APPEND failures "  ${image} imports ${name}\n")
        endif()
    endforeach()
    list(JOIN names ", " listed)
    get_filename_component(shortName "${image}" NAME)
    message(STATUS "${shortName} imports ${listed}")
endforeach()
if(NOT failures STREQUAL "")
    message(FATAL_ERROR "MinGW runtime DLLs imported:\n${failures}")
endif()
