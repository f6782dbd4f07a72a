# Library unload, each scenario in a process of its own: a host loads the
# shared library at run time, hands it work and unloads it.
add_executable(CrvHxUnloadHost ${CMAKE_CURRENT_SOURCE_DIR}/unload/UnloadHost.cpp)
target_link_libraries(CrvHxUnloadHost PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
target_include_directories(CrvHxUnloadHost PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
crvhx_target_options(CrvHxUnloadHost)
add_dependencies(CrvHxUnloadHost CrvHxDispatch)

function(crvhx_unload_test scenario)
    cmake_parse_arguments(ARG "" "EXIT_CODE;OUTPUT" "" ${ARGN})
    set(name CrvHxDispatch.Unload.${scenario})
    if(DEFINED ARG_EXIT_CODE)
        # CTest has no expected-exit-code property: compare in a script.
        add_test(NAME ${name} COMMAND ${CMAKE_COMMAND}
            -DHOST=$<TARGET_FILE:CrvHxUnloadHost> -DLIBRARY=$<TARGET_FILE:CrvHxDispatch>
            -DSCENARIO=${scenario} -DEXPECTED=${ARG_EXIT_CODE}
            "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
            -P ${CMAKE_CURRENT_SOURCE_DIR}/unload/expect_exit_code.cmake)
    else()
        add_test(NAME ${name} COMMAND CrvHxUnloadHost $<TARGET_FILE:CrvHxDispatch> ${scenario})
        set_tests_properties(${name} PROPERTIES PASS_REGULAR_EXPRESSION "${ARG_OUTPUT}")
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT 60 LABELS unload)
endfunction()

crvhx_unload_test(dispatch-shutdown-unload OUTPUT "accepted 200 ran 200")
crvhx_unload_test(dispatch-unload OUTPUT "unloaded with work pending")
crvhx_unload_test(unload-without-threads OUTPUT "library still loaded: no")
crvhx_unload_test(exit-from-task EXIT_CODE 7)
if(CRVHX_SANITIZE_ADDRESS)
    # LeakSanitizer's exit-time check stops every thread of the process, which
    # it cannot do reliably while the library's threads are still running or
    # ending at exit: it crashes itself ("Tracer caught signal 11") before it
    # reports anything. That is so in every scenario here that started a
    # thread of the library: exit() from a task, main returning while a task
    # runs, work still pending at unload, a queue torn down at exit. These
    # scenarios run without the leak check; the one that never starts a
    # thread, the one that shuts down before it unloads (every thread of the
    # library has ended then), and every other test of the address build,
    # keep it.
    set_tests_properties(
        CrvHxDispatch.Unload.exit-from-task
        CrvHxDispatch.Unload.dispatch-unload
        PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()
if(WIN32)
    # When a Windows DLL's unload code runs at process exit, the process's
    # other threads are gone already: the exit must not wait for them.
    crvhx_unload_test(return-while-busy OUTPUT "main returns")
    crvhx_unload_test(return-while-blocked-forever OUTPUT "main returns")
else()
    # At exit the library waits for its queues: the late task finishes first.
    crvhx_unload_test(return-while-busy OUTPUT "main returns.*late task done")
    if(CRVHX_SANITIZE_ADDRESS)
        set_tests_properties(CrvHxDispatch.Unload.return-while-busy PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
    endif()
    # Returning from main while a host thread keeps dispatching, with pauses:
    # the exit waits for one of them and ends.
    crvhx_unload_test(return-while-dispatching OUTPUT "main returns")
    if(CRVHX_SANITIZE_ADDRESS)
        set_tests_properties(CrvHxDispatch.Unload.return-while-dispatching PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
    endif()
    # A queue the host keeps past the unload teardown still works.
    crvhx_unload_test(queue-outlives-unload OUTPUT "late queue ran 10")
    if(CRVHX_SANITIZE_ADDRESS)
        set_tests_properties(CrvHxDispatch.Unload.queue-outlives-unload PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
    endif()
endif()

# Process exit with work pending that uses a static object of the program:
# the library's exit wait comes before that object's destruction. (On
# Windows the process's threads are gone when the DLL's exit code runs: no
# work runs at exit there.)
if(NOT WIN32)
    add_executable(CrvHxExitOrder ${CMAKE_CURRENT_SOURCE_DIR}/process/ExitOrderMain.cpp)
    target_link_libraries(CrvHxExitOrder PRIVATE CrvHxDispatch::CrvHxDispatch)
    crvhx_target_options(CrvHxExitOrder)
    add_test(NAME CrvHxDispatch.Exit.pending-work-uses-a-program-static COMMAND CrvHxExitOrder)
    set_tests_properties(CrvHxDispatch.Exit.pending-work-uses-a-program-static PROPERTIES
        PASS_REGULAR_EXPRESSION "while it was alive"
        FAIL_REGULAR_EXPRESSION "after its destruction"
        TIMEOUT 60 LABELS unload)
    if(CRVHX_SANITIZE_ADDRESS)
        # The leak check at exit cannot stop the library's threads ending
        # then (see the unload scenarios above).
        set_tests_properties(CrvHxDispatch.Exit.pending-work-uses-a-program-static PROPERTIES
            ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
    endif()
endif()

# A plug-in (a shared library of the host's own, linked against this one)
# that keeps a queue in a static: unloaded again and again, and left loaded
# when main returns. Every run must end the process with its status; each
# scenario runs several processes, each with a deadline, since a fault at
# exit may show in only some of them.
add_library(CrvHxPluginQueue MODULE ${CMAKE_CURRENT_SOURCE_DIR}/plugin/PluginQueue.cpp)
target_link_libraries(CrvHxPluginQueue PRIVATE CrvHxDispatch::CrvHxDispatch)
set_target_properties(CrvHxPluginQueue PROPERTIES PREFIX "")
if(WIN32)
    # Beside the DLL it links and the runtime it shares with it.
    set_target_properties(CrvHxPluginQueue PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
endif()
crvhx_target_options(CrvHxPluginQueue)
add_executable(CrvHxPluginHost ${CMAKE_CURRENT_SOURCE_DIR}/plugin/PluginHost.cpp)
target_link_libraries(CrvHxPluginHost PRIVATE ${CMAKE_DL_LIBS})
target_include_directories(CrvHxPluginHost PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
crvhx_target_options(CrvHxPluginHost)
add_dependencies(CrvHxPluginHost CrvHxPluginQueue)

function(crvhx_plugin_test name expected runs)
    add_test(NAME CrvHxDispatch.Plugin.${name} COMMAND ${CMAKE_COMMAND}
        -DPROGRAM=$<TARGET_FILE:CrvHxPluginHost>
        "-DARGS=$<TARGET_FILE:CrvHxPluginQueue>;${ARGN}"
        -DEXPECTED=${expected} -DRUNS=${runs} -DDEADLINE=20
        "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
        -P ${CMAKE_CURRENT_SOURCE_DIR}/plugin/run_repeatedly.cmake)
    # A run takes well under a second; a hang ends the test at its run's
    # deadline, the first failure ends the test.
    set_tests_properties(CrvHxDispatch.Plugin.${name} PROPERTIES TIMEOUT 300 LABELS unload)
endfunction()
crvhx_plugin_test(unload-repeatedly 0 5 free 5)
crvhx_plugin_test(return-without-unload 23 30 return)
crvhx_plugin_test(return-without-unload-while-busy 23 10 return-busy)
if(WIN32)
    # A library that never started a thread of its own goes with the last
    # FreeLibrary, also after host threads ran tasks with run(), and a
    # host thread ending afterwards calls nothing of it. (On Linux a host
    # thread's use keeps the library loaded.)
    crvhx_plugin_test(unload-after-host-runs 0 3 run-here)
endif()
