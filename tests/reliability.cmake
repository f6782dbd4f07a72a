# The reliability layer: the stress suite (a GoogleTest program of its own,
# linked against the shared library) and the replay of the interface
# fuzzer's seed corpus and regression inputs, built with the project's own
# compiler and options. The fuzzer itself (clang with libFuzzer) is a
# separate project in fuzz/, driven by scripts/fuzz.sh.
#
# Included from tests/CMakeLists.txt, after GoogleTest has been found.

# Stress tests: each one stops by itself once its time budget is spent
# (CRVHX_STRESS_SECONDS, default 8 s per test) or its round cap is reached,
# and every wait inside has a deadline of its own. The CTest timeout only
# catches what those miss; it allows for the slowest sanitizer build.
set(CRVHX_STRESS_TIMEOUT 900)

file(GLOB CRVHX_STRESS_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/stress/*.cpp)
add_executable(CrvHxDispatchStressTests ${CRVHX_STRESS_TEST_SOURCES})
target_include_directories(CrvHxDispatchStressTests PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/stress
    ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(CrvHxDispatchStressTests PRIVATE CrvHxDispatch::CrvHxDispatch GTest::gtest GTest::gtest_main)
crvhx_target_options(CrvHxDispatchStressTests)
if(WIN32)
    # Under Wine every wake-up costs several times what it costs natively
    # (a condition-variable round trip: about 135 us against 22 us), so one
    # 100,000-task round can take most of a minute on a small machine: a
    # shorter time budget, and waits allowed to take longer before they count
    # as a hang.
    set(_crvhx_stress_environment "CRVHX_STRESS_SECONDS=3;CRVHX_STRESS_WAIT_SECONDS=400")
    # A test program that hangs after its body (in the process's exit, where
    # no watchdog of its own runs) must be ended by CTest and named as the
    # failure, well before scripts/test-windows.sh gives up on the whole run.
    set(CRVHX_STRESS_TIMEOUT 600)
else()
    set(_crvhx_stress_environment "")
endif()
gtest_discover_tests(CrvHxDispatchStressTests
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${CRVHX_STRESS_TIMEOUT} LABELS stress ENVIRONMENT "${_crvhx_stress_environment}")

# The fuzz target's operations and oracle, fed from files by a plain main():
# every seed input and every input that once crashed the library runs under
# this build's compiler and sanitizers (the thread sanitizer included, which
# libFuzzer cannot combine with the address sanitizer).
add_executable(CrvHxFuzzReplay
    ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/InterfaceFuzzer.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ReplayMain.cpp)
target_link_libraries(CrvHxFuzzReplay PRIVATE CrvHxDispatch::CrvHxDispatch Threads::Threads)
crvhx_target_options(CrvHxFuzzReplay)
add_test(NAME CrvHxDispatch.FuzzReplay
    COMMAND CrvHxFuzzReplay
        ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus
        ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/regressions)
set_tests_properties(CrvHxDispatch.FuzzReplay PROPERTIES TIMEOUT 600 LABELS fuzz)
