# Windows-only test wiring: checks of the DLL as a Windows image.
if(WIN32 AND NOT MSVC)
    # objdump and c++filt of the MinGW binutils (CMake finds objdump with the
    # compiler); the build machine's c++filt reads the same mangling.
    if(NOT CMAKE_OBJDUMP)
        message(FATAL_ERROR "objdump of the MinGW binutils not found: the DLL checks need it")
    endif()
    get_filename_component(_crvhx_binutils_dir "${CMAKE_OBJDUMP}" DIRECTORY)
    get_filename_component(_crvhx_objdump_name "${CMAKE_OBJDUMP}" NAME)
    string(REGEX REPLACE "objdump(\\.exe)?$" "c++filt" _crvhx_cxxfilt_name "${_crvhx_objdump_name}")
    find_program(CRVHX_CXXFILT NAMES ${_crvhx_cxxfilt_name} c++filt HINTS ${_crvhx_binutils_dir} REQUIRED)

    # Every name the DLL exports lives in the library's namespace.
    add_test(NAME CrvHxDispatch.DllExportTable
        COMMAND ${CMAKE_COMMAND}
            -DLIBRARY=$<TARGET_FILE:CrvHxDispatch>
            -DOBJDUMP=${CMAKE_OBJDUMP}
            -DCXXFILT=${CRVHX_CXXFILT}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_dll_exports.cmake)
    set_tests_properties(CrvHxDispatch.DllExportTable PROPERTIES TIMEOUT 60 LABELS packaging)

    # The DLL carries its version resource, with the version of the version
    # header (what Windows shows in the file's properties).
    add_test(NAME CrvHxDispatch.DllVersionResource
        COMMAND ${CMAKE_COMMAND}
            -DLIBRARY=$<TARGET_FILE:CrvHxDispatch>
            -DOBJDUMP=${CMAKE_OBJDUMP}
            -DVERSION=${PROJECT_VERSION}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_version_resource.cmake)
    set_tests_properties(CrvHxDispatch.DllVersionResource PROPERTIES TIMEOUT 60 LABELS packaging)

    # The DLL and the programs built against it share one MinGW runtime, as
    # DLLs beside them (see the top-level CMakeLists.txt).
    if(MINGW)
        set(_crvhx_images $<TARGET_FILE:CrvHxDispatch>)
        # Programs made after this file is read count too: the target test
        # is a generator expression, evaluated once every target exists.
        foreach(_crvhx_program CrvHxDispatchPublicTests CrvHxDispatchInternalTests CrvHxDispatchStressTests
                CrvHxUnloadHost CrvHxPluginHost CrvHxPluginQueue CrvHxDispatchDemo)
            list(APPEND _crvhx_images "$<$<TARGET_EXISTS:${_crvhx_program}>:$<TARGET_FILE:${_crvhx_program}>>")
        endforeach()
        add_test(NAME CrvHxDispatch.DllRuntimeImports
            COMMAND ${CMAKE_COMMAND}
                "-DIMAGES=${_crvhx_images}"
                -DLIBRARY=$<TARGET_FILE:CrvHxDispatch>
                -DOBJDUMP=${CMAKE_OBJDUMP}
                -P ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_runtime_imports.cmake)
        set_tests_properties(CrvHxDispatch.DllRuntimeImports PROPERTIES TIMEOUT 60 LABELS packaging)
    endif()

    # A project outside the tree finds the installed package with the same
    # cross toolchain, links the installed import library and runs against
    # the installed DLL; the same program is also built with the flags of the
    # installed pkg-config file (the build machine's pkg-config, the cross
    # compiler). Needs the emulator (or a Windows host) to run them.
    find_program(CRVHX_PKG_CONFIG NAMES pkg-config pkgconf)
    if(CRVHX_INSTALL AND CMAKE_TOOLCHAIN_FILE AND (CMAKE_CROSSCOMPILING_EMULATOR OR CMAKE_HOST_WIN32))
        get_filename_component(_crvhx_toolchain "${CMAKE_TOOLCHAIN_FILE}" ABSOLUTE BASE_DIR "${CMAKE_BINARY_DIR}")
        add_test(NAME CrvHxDispatch.InstalledConsumerWindows
            COMMAND ${CMAKE_COMMAND}
                -DBUILD_DIR=${CMAKE_BINARY_DIR}
                -DCONSUMER_SOURCE=${CMAKE_CURRENT_SOURCE_DIR}/consumer
                -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/consumer-check-windows
                -DGENERATOR=${CMAKE_GENERATOR}
                -DTOOLCHAIN_FILE=${_crvhx_toolchain}
                "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
                -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
                "-DEXE_LINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS}"
                -DVERSION=${PROJECT_VERSION}
                -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
                -DPKG_CONFIG=${CRVHX_PKG_CONFIG}
                -P ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_consumer.cmake)
        set_tests_properties(CrvHxDispatch.InstalledConsumerWindows PROPERTIES TIMEOUT 300 LABELS packaging)
    endif()
endif()
