# Project-wide warning flags, applied to our own targets through mirvak_warnings().
add_library(mirvak_warnings INTERFACE)
target_compile_options(mirvak_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wpedantic -Wno-missing-field-initializers)
if(MIRVAK_WERROR)
  target_compile_options(mirvak_warnings INTERFACE -Werror)
endif()
