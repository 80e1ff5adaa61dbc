# The Windows executable: its own build of the core, its link options, its manifest and version
# resource.

# The program is built with the win32 thread model, which the toolchain names in
# APPLY_UPDATE_PROGRAM_CXX; the tests keep the posix model, whose std::thread GoogleTest and the
# tests need. The program has no threads: the posix model would only link in winpthreads, with
# thread-suspending and process-opening imports that virus scanners weigh against a program that
# replaces executables. Objects of the two models must not be mixed, so the program compiles the
# core's sources again.
get_target_property(core_sources apply_update_core SOURCES)
get_target_property(core_definitions apply_update_core COMPILE_DEFINITIONS)
add_library(apply_update_program_core STATIC ${core_sources})
target_include_directories(apply_update_program_core PUBLIC ${PROJECT_SOURCE_DIR}/src
                           ${PROJECT_BINARY_DIR}/generated)
target_compile_definitions(apply_update_program_core PRIVATE ${core_definitions})
target_link_libraries(apply_update_program_core PRIVATE apply_update_warnings)
target_link_libraries(apply-update PRIVATE apply_update_program_core)
if(APPLY_UPDATE_PROGRAM_CXX)
  find_program(APPLY_UPDATE_PROGRAM_CXX_PATH ${APPLY_UPDATE_PROGRAM_CXX} REQUIRED)
  set(launcher sh ${PROJECT_SOURCE_DIR}/cmake/compile-with ${APPLY_UPDATE_PROGRAM_CXX_PATH})
  set_target_properties(apply_update_program_core apply-update PROPERTIES
                        CXX_COMPILER_LAUNCHER "${launcher}" CXX_LINKER_LAUNCHER "${launcher}")
endif()
# Marked as aware of terminal services (no compatibility shims on a terminal server) and
# stripped of its symbol table, which only a debugger would read.
target_link_options(apply-update PRIVATE -s -Wl,--tsaware)

# The manifest and the version resource.
set(APPLY_UPDATE_VERSION_QUAD "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(APPLY_UPDATE_MANIFEST "${CMAKE_CURRENT_BINARY_DIR}/apply-update.manifest")
configure_file(${CMAKE_CURRENT_LIST_DIR}/apply-update.manifest ${APPLY_UPDATE_MANIFEST} @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/apply-update.rc.in
               ${CMAKE_CURRENT_BINARY_DIR}/apply-update.rc @ONLY)
enable_language(RC)
target_sources(apply-update PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/apply-update.rc)
set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/apply-update.rc APPEND PROPERTY OBJECT_DEPENDS
             ${APPLY_UPDATE_MANIFEST})
