# resources_test.cmake - reads the manifest and the version resource back from apply-update.exe.
# The manifest must keep the program at the rights of the user who starts it (Windows would
# otherwise ask to elevate a program whose name holds "update"), allow long paths and name the
# Windows versions it supports. The version numbers are the project's (project() in CMakeLists.txt),
# handed to this script by the build.
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${WINDRES}" --input "${EXE}" --input-format coff --output-format rc
                OUTPUT_VARIABLE resources RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${WINDRES} could not read the resources of ${EXE} (exit ${result})")
endif()
# windres writes the manifest as quoted C strings with doubled quotes; undo that to read the XML.
string(REPLACE "\"\"" "'" resources "${resources}")

set(expected
  "1 24 /\\* RT_MANIFEST \\*/"
  "<requestedExecutionLevel level='asInvoker'"
  "<longPathAware[^>]*>true</longPathAware>"
  # Windows 7, 8, 8.1, and 10 and 11.
  "<supportedOS Id='{35138b9a-5d96-4fbd-8e2d-a2440225f93a}'/>"
  "<supportedOS Id='{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}'/>"
  "<supportedOS Id='{1f676c76-80e1-4239-95bb-83d0f6d0da78}'/>"
  "<supportedOS Id='{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}'/>"
  "1 VERSIONINFO"
  "FILEVERSION ${VERSION_MAJOR}, ${VERSION_MINOR}, ${VERSION_PATCH}, 0"
  "VALUE \"FileVersion\", \"${VERSION_MAJOR}.${VERSION_MINOR}.${VERSION_PATCH}.0\""
  "VALUE \"ProductVersion\", \"${VERSION}\""
  "VALUE \"ProductName\", \"apply-update\""
  "VALUE \"FileDescription\", \"[^\"]+\""
  "VALUE \"CompanyName\", \"[^\"]+\""
  "VALUE \"LegalCopyright\", \"Copyright [^\"]+\""
  "VALUE \"OriginalFilename\", \"apply-update.exe\"")

set(failures "")
foreach(pattern IN LISTS expected)
  if(NOT resources MATCHES "${pattern}")
    string(APPEND failures "  missing: ${pattern}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${EXE}:\n${failures}\nresources read back:\n${resources}")
endif()
