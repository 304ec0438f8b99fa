# Project-wide warning flags, applied to our own targets through mirvak_warnings().
add_library(mirvak_warnings INTERFACE)
target_compile_options(mirvak_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wpedantic -Wno-missing-field-initializers)
if(MIRVAK_WERROR)
  target_compile_options(mirvak_warnings INTERFACE -Werror)
endif()
# Under the sanitizers g++ 12's flow analysis gives false positives inside library headers:
# Asio's coroutine frame allocator (aligned new, sized delete) as mismatched, std::regex's
# std::function members as maybe uninitialized. The plain build keeps both warnings.
if(MIRVAK_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(mirvak_warnings INTERFACE -Wno-mismatched-new-delete
                                                   -Wno-maybe-uninitialized)
endif()
