# Compiler warnings for the project's own targets only (never for GoogleTest or system headers).
add_library(apply_update_warnings INTERFACE)
option(APPLY_UPDATE_WERROR "Treat compiler warnings as errors" OFF)

if(MSVC)
  target_compile_options(apply_update_warnings INTERFACE /W4 /permissive-)
  if(APPLY_UPDATE_WERROR)
    target_compile_options(apply_update_warnings INTERFACE /WX)
  endif()
else()
  target_compile_options(apply_update_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual -Wcast-align
    -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
  if(APPLY_UPDATE_WERROR)
    target_compile_options(apply_update_warnings INTERFACE -Werror)
  endif()
endif()
