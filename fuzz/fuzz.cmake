# What the projects of the fuzz folders share (each is built on its own with clang; see
# fuzz/run-smoke.sh): C++20, and talvo_fuzz_target(NAME SOURCES...), which makes fuzz_NAME with
# libFuzzer, ASan and UBSan, warnings as errors, the repository's top (TALVO_REPO) on its include
# path.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "the fuzz targets need clang (libFuzzer)")
endif()

get_filename_component(TALVO_REPO ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

function(talvo_fuzz_target name)
  add_executable(fuzz_${name} ${ARGN})
  target_include_directories(fuzz_${name} PRIVATE ${TALVO_REPO})
  target_compile_options(fuzz_${name} PRIVATE -Wall -Wextra -Werror -fno-omit-frame-pointer
                         -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()
