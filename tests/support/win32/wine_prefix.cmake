# wine_prefix.cmake - makes the test run's throwaway Wine prefix (ACTION=start) and ends it (ACTION=stop).
# Run by ctest as the set-up and clean-up of the fixture every Windows test requires, so that a test
# run starts from a new prefix, makes it only once, and keeps one Wine server running throughout:
# a Wine program started while the server is down waits seconds for it to start.
# The prefix is WINEPREFIX, as `ctest --preset windows` sets it, unless the test gives another
# (the slow tier's own prefix, see CMakeLists.txt).
cmake_minimum_required(VERSION 3.25)

if(DEFINED PREFIX)
  set(ENV{WINEPREFIX} "${PREFIX}")
endif()
if(NOT DEFINED ENV{WINEPREFIX} OR "$ENV{WINEPREFIX}" STREQUAL "")
  message(FATAL_ERROR "WINEPREFIX is not set: run the tests with `ctest --preset windows`")
endif()
set(prefix "$ENV{WINEPREFIX}")

execute_process(COMMAND "${WINESERVER}" -k RESULT_VARIABLE ignored
                OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
execute_process(COMMAND "${WINESERVER}" -w RESULT_VARIABLE ignored
                OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
if(ACTION STREQUAL "stop")
  return()
endif()

file(REMOVE_RECURSE "${prefix}")
file(MAKE_DIRECTORY "${prefix}")
# -p: the server stays up between programs until the clean-up stops it. It starts before the
# prefix is filled, so that wineboot and every test use this one server.
execute_process(COMMAND "${WINESERVER}" -p RESULT_VARIABLE result
                OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the Wine server for ${prefix} did not start (exit ${result})")
endif()
# Wine's own background processes outlive these commands; they must not hold ctest's pipes open.
execute_process(COMMAND "${WINE}" wineboot.exe --init RESULT_VARIABLE result
                OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "wineboot could not make the prefix ${prefix} (exit ${result})")
endif()
message(STATUS "Wine prefix ready: ${prefix}")
