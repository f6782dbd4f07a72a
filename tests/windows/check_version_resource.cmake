cmake_minimum_required(VERSION 3.22)
# The DLL carries a version resource with the library's version: objdump
# lists a resource of type 16 (RT_VERSION), its fixed part (VS_FIXEDFILEINFO)
# holds MAJOR.MINOR.PATCH.0 as file and product version, and its strings say
# VERSION, the DLL's file name and its copyright under the MIT License.
#
#   cmake -DLIBRARY=<dll> -DOBJDUMP=<objdump> -DVERSION=<x.y.z> -P check_version_resource.cmake
foreach(variable LIBRARY OBJDUMP VERSION)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "check_version_resource.cmake needs -D${variable}=...")
    endif()
endforeach()
if(NOT VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "VERSION must be MAJOR.MINOR.PATCH, not '${VERSION}'")
endif()
set(major ${CMAKE_MATCH_1})
set(minor ${CMAKE_MATCH_2})
set(patch ${CMAKE_MATCH_3})
get_filename_component(file_name ${LIBRARY} NAME)

function(objdump output)
    execute_process(COMMAND ${OBJDUMP} ${ARGN} ${LIBRARY}
        RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${OBJDUMP} ${ARGN} ${LIBRARY} failed (${status}): ${err}")
    endif()
    set(${output} "${out}" PARENT_SCOPE)
endfunction()

# The resource directory: a type entry (the first level, three spaces in)
# with ID 16.
objdump(headers -p)
if(NOT headers MATCHES "The \\.rsrc Resource Directory section:")
    message(FATAL_ERROR "${file_name} has no resource section")
endif()
if(NOT headers MATCHES "\n[0-9a-f]+   Entry: ID: 0x0*10, ")
    string(REGEX MATCH "The \\.rsrc Resource Directory section:[^\n]*\n([^\n]*\n)*" listing "${headers}")
    message(FATAL_ERROR "${file_name} has no version resource (RT_VERSION):\n${listing}")
endif()

# The bytes of the resource section, found through the section table.
objdump(sections -h)
if(NOT sections MATCHES "\\.rsrc +([0-9a-f]+) +[0-9a-f]+ +[0-9a-f]+ +([0-9a-f]+)")
    message(FATAL_ERROR "no .rsrc in the section table of ${file_name}:\n${sections}")
endif()
math(EXPR rsrc_size "0x${CMAKE_MATCH_1}")
math(EXPR rsrc_offset "0x${CMAKE_MATCH_2}")
file(READ ${LIBRARY} rsrc OFFSET ${rsrc_offset} LIMIT ${rsrc_size} HEX)

# Little-endian 32-bit value at a byte position of the hex dump.
function(dword output hex byte)
    math(EXPR at "${byte} * 2")
    string(SUBSTRING "${hex}" ${at} 8 le)
    string(REGEX REPLACE "^(..)(..)(..)(..)$" "\\4\\3\\2\\1" be "${le}")
    math(EXPR value "0x${be}" OUTPUT_FORMAT HEXADECIMAL)
    set(${output} ${value} PARENT_SCOPE)
endfunction()

# VS_FIXEDFILEINFO starts with the signature 0xFEEF04BD, on a byte boundary.
set(search_from 0)
set(signature -1)
while(TRUE)
    string(SUBSTRING "${rsrc}" ${search_from} -1 rest)
    string(FIND "${rest}" "bd04effe" found)
    if(found EQUAL -1)
        break()
    endif()
    math(EXPR at "${search_from} + ${found}")
    math(EXPR odd "${at} % 2")
    if(odd EQUAL 0)
        math(EXPR signature "${at} / 2")
        break()
    endif()
    math(EXPR search_from "${at} + 1")
endwhile()
if(signature EQUAL -1)
    message(FATAL_ERROR "the version resource of ${file_name} has no VS_FIXEDFILEINFO")
endif()
math(EXPR expected_ms "(${major} << 16) | ${minor}" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR expected_ls "${patch} << 16" OUTPUT_FORMAT HEXADECIMAL)
# signature, struct version, then file version MS/LS and product version MS/LS.
foreach(field_offset_name "8;FILEVERSION (high)" "12;FILEVERSION (low)"
        "16;PRODUCTVERSION (high)" "20;PRODUCTVERSION (low)")
    list(GET field_offset_name 0 field_offset)
    list(GET field_offset_name 1 field_name)
    math(EXPR byte "${signature} + ${field_offset}")
    dword(value "${rsrc}" ${byte})
    math(EXPR high_or_low "${field_offset} % 8")
    if(high_or_low EQUAL 0)
        set(expected ${expected_ms})
    else()
        set(expected ${expected_ls})
    endif()
    if(NOT value STREQUAL expected)
        message(FATAL_ERROR "${file_name}: ${field_name} is ${value}, expected ${expected} "
            "for ${VERSION}")
    endif()
endforeach()

# A string of the StringFileInfo block: the key, NUL, padding to a 32-bit
# boundary (none or one UTF-16 unit here), the value, NUL; all UTF-16LE.
function(utf16 output text)
    string(HEX "${text}" hex)
    string(REGEX REPLACE "(..)" "\\100" hex "${hex}")
    set(${output} "${hex}0000" PARENT_SCOPE)
endfunction()
foreach(key_value "FileVersion;${VERSION}" "ProductVersion;${VERSION}"
        "OriginalFilename;${file_name}"
        "LegalCopyright;Copyright (c) 2026 The CrvHxDispatch authors. MIT License.")
    list(GET key_value 0 key)
    list(GET key_value 1 value)
    utf16(key_hex "${key}")
    utf16(value_hex "${value}")
    string(FIND "${rsrc}" "${key_hex}${value_hex}" unpadded)
    string(FIND "${rsrc}" "${key_hex}0000${value_hex}" padded)
    if(unpadded EQUAL -1 AND padded EQUAL -1)
        message(FATAL_ERROR "the version resource of ${file_name} has no ${key} \"${value}\"")
    endif()
endforeach()
message(STATUS "${file_name}: version resource ${major}.${minor}.${patch}.0, "
    "FileVersion/ProductVersion \"${VERSION}\", OriginalFilename \"${file_name}\", LegalCopyright (MIT)")
