# AddressSanitizer and UndefinedBehaviorSanitizer for every target, switched on by the asan preset.
option(APPLY_UPDATE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

if(APPLY_UPDATE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
