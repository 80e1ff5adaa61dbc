# libFuzzer targets under AddressSanitizer and UndefinedBehaviorSanitizer, switched on by the fuzz
# preset (clang only). Everything is instrumented for coverage; only the fuzz targets get
# libFuzzer's main().
option(APPLY_UPDATE_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
set(APPLY_UPDATE_FUZZ_SECONDS 20 CACHE STRING "How long each fuzz target runs as a test")

if(APPLY_UPDATE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "APPLY_UPDATE_FUZZ needs clang (libFuzzer); use the fuzz preset")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
