# Sanitizer builds: asan = address + undefined behaviour (no recovery); tsan = threads.
# Fuzz and sanitizer builds also run the code's own checks: assert() (no NDEBUG, whatever the
# build type) and libstdc++'s bounds and precondition checks (_GLIBCXX_ASSERTIONS).
if(MIRVAK_SANITIZE OR MIRVAK_FUZZ)
  foreach(cfg IN ITEMS CMAKE_CXX_FLAGS_RELEASE CMAKE_CXX_FLAGS_RELWITHDEBINFO CMAKE_CXX_FLAGS_MINSIZEREL
                       CMAKE_C_FLAGS_RELEASE CMAKE_C_FLAGS_RELWITHDEBINFO CMAKE_C_FLAGS_MINSIZEREL)
    string(REGEX REPLACE "(^| )-DNDEBUG( |$)" " " ${cfg} "${${cfg}}")
  endforeach()
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
endif()
if(MIRVAK_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(MIRVAK_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT MIRVAK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "MIRVAK_SANITIZE must be empty, asan or tsan, not '${MIRVAK_SANITIZE}'")
endif()
if(MIRVAK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "MIRVAK_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++)")
  endif()
  # Everything is instrumented for coverage; only fuzz executables link the fuzzer main.
  # Undefined behaviour stops the run, as in the asan build, instead of printing and going on.
  # clang 14 cannot emit the function sanitizer's prologue for coroutines ("cannot represent a
  # difference across sections"), and every library on Asio has them: it is left out.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-sanitize=function -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
