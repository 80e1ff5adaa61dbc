# The Windows executable's resources: its application manifest and its version resource.
set(APPLY_UPDATE_VERSION_QUAD "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(APPLY_UPDATE_MANIFEST "${CMAKE_CURRENT_BINARY_DIR}/apply-update.manifest")
configure_file(${CMAKE_CURRENT_LIST_DIR}/apply-update.manifest ${APPLY_UPDATE_MANIFEST} @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/apply-update.rc.in
               ${CMAKE_CURRENT_BINARY_DIR}/apply-update.rc @ONLY)
enable_language(RC)
target_sources(apply-update PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/apply-update.rc)
set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/apply-update.rc APPEND PROPERTY OBJECT_DEPENDS
             ${APPLY_UPDATE_MANIFEST})
