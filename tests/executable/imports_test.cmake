# imports_test.cmake - apply-update.exe is one self-contained 64-bit console program: it imports
# only DLLs that every Windows installation ships, never a compiler runtime DLL.
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${OBJDUMP}" -p "${EXE}" OUTPUT_VARIABLE dump RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${EXE} failed (exit ${result})")
endif()

# DLLs of the Windows system folder that a program like this may reasonably use.
set(system_dlls advapi32.dll bcrypt.dll kernel32.dll msvcrt.dll ntdll.dll ole32.dll shell32.dll
                user32.dll version.dll)

string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${dump}")
if(NOT imports)
  message(FATAL_ERROR "no import table found in ${EXE}")
endif()
set(failures "")
foreach(line IN LISTS imports)
  string(REGEX REPLACE "^DLL Name: " "" dll "${line}")
  string(TOLOWER "${dll}" dll)
  message(STATUS "imports ${dll}")
  if(NOT dll IN_LIST system_dlls)
    string(APPEND failures "  ${dll} is not a DLL that ships with Windows\n")
  endif()
endforeach()

if(NOT dump MATCHES "file format pei-x86-64")
  string(APPEND failures "  not a 64-bit x86 Windows program\n")
endif()
if(NOT dump MATCHES "Subsystem[ \t]+0+3[ \t]+\\(Windows CUI\\)")
  string(APPEND failures "  not a console program\n")
endif()
if(failures)
  message(FATAL_ERROR "${EXE}:\n${failures}")
endif()
