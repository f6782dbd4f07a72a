cmake_minimum_required(VERSION 3.22)
# Fails when the DLL's export table names anything outside the library's
# namespace. Reads the table with objdump -p (the "[Ordinal/Name Pointer]
# Table" section) and demangles every name with c++filt.
#
#   cmake -DLIBRARY=<dll> -DOBJDUMP=<objdump> -DCXXFILT=<c++filt> -P check_dll_exports.cmake
#
# MinGW's linker exports only what carries __declspec(dllexport) once
# anything does; were the export macro ever lost, it would export every
# global symbol of the DLL and this check would list them.
#
# One name outside the namespace is allowed, by its exact mangled name: the
# type_info of std::_Sp_make_shared_tag, libstdc++'s private tag that every
# make_shared control block compares against in _M_get_deleter. MinGW g++ 12
# marks that type_info object dllexport in a translation unit that both uses
# make_shared and sees the exported explicit instantiations of
# HXSharedObject<T> (the "extern template class CRVHX_EXPORT" declarations),
# though nothing in the library names it. It is constant data of the C++
# runtime, and a program never imports it: its own headers give it a local
# COMDAT copy. Anything else fails the check.
set(toolchain_exports _ZTISt19_Sp_make_shared_tag)
foreach(variable LIBRARY OBJDUMP CXXFILT)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "check_dll_exports.cmake needs -D${variable}=...")
    endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY}
    OUTPUT_VARIABLE raw RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "objdump -p failed on ${LIBRARY}")
endif()
string(REPLACE ";" "\\;" raw "${raw}")
string(REPLACE "\n" ";" lines "${raw}")

# Names start after the "[Ordinal/Name Pointer] Table" header and end at the
# first line that is not an entry ("\t[   3] name").
set(inTable FALSE)
set(names "")
foreach(line IN LISTS lines)
    if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
        set(inTable TRUE)
        continue()
    endif()
    if(inTable)
        if(line MATCHES "^[ \t]*\\[ *[0-9]+\\] +([^ \t]+)[ \t]*$")
            list(APPEND names "${CMAKE_MATCH_1}")
        else()
            break()
        endif()
    endif()
endforeach()

list(LENGTH names count)
if(count EQUAL 0)
    message(FATAL_ERROR "no exported names found in ${LIBRARY}: the export table is empty or unreadable")
endif()

# One c++filt run for every name, one name a line in and out.
list(JOIN names "\n" input)
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/dll-export-names.txt" "${input}\n")
execute_process(COMMAND ${CXXFILT}
    INPUT_FILE "${CMAKE_CURRENT_BINARY_DIR}/dll-export-names.txt"
    OUTPUT_VARIABLE demangledText RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "c++filt failed")
endif()
string(REPLACE ";" "\\;" demangledText "${demangledText}")
string(REPLACE "\n" ";" demangledNames "${demangledText}")
list(FILTER demangledNames EXCLUDE REGEX "^$")
list(LENGTH demangledNames demangledCount)
if(NOT demangledCount EQUAL count)
    message(FATAL_ERROR "c++filt returned ${demangledCount} names for ${count}")
endif()

set(offenders "")
set(allowed "")
foreach(name demangled IN ZIP_LISTS names demangledNames)
    if(name IN_LIST toolchain_exports)
        string(APPEND allowed "  ${demangled} (${name})\n")
        continue()
    endif()
    # The namespace must be where the symbol lives, not merely appear in a
    # template argument: std::foo<Corvane::...> is not ours.
    if(NOT demangled MATCHES "^((typeinfo( name)?|vtable|VTT|construction vtable|(non-)?virtual thunk to) (for )?)?Corvane::Halvern::Foundation::")
        string(APPEND offenders "  ${demangled}\n")
    endif()
endforeach()
if(NOT offenders STREQUAL "")
    message(FATAL_ERROR "${LIBRARY} exports names outside Corvane::Halvern::Foundation:\n${offenders}")
endif()
if(NOT allowed STREQUAL "")
    message(STATUS "exported by the toolchain, allowed:\n${allowed}")
endif()
message(STATUS "${count} exported names, all in Corvane::Halvern::Foundation but those allowed above")
