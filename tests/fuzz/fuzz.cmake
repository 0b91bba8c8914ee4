# libFuzzer targets (clang only; built by `make fuzz`, not by the default build). The
# library is built with the fuzzer's coverage instrumentation and the sanitizers, and
# with the bounds checks of the 1-based arrays.
foreach(target fuzz_format fuzz_pfile fuzz_records fuzz_start fuzz_dump)
  add_executable(${target} tests/fuzz/${target}.cpp)
  target_link_libraries(${target} PRIVATE zorlib)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
endforeach()
