# Precompiled headers: the standard library, fmt, nlohmann-json and (for the
# tests) GoogleTest make up most of what every source file parses. Each is
# parsed once per tree instead of once per file (or unity batch, see
# cmake/unity.cmake).
#
# Two precompiled headers, each built by a target of its own and reused by
# every target compiled with the same flags:
#   qev_pch_code   libraries, programs and benchmarks (the build's flags)
#   qev_pch_tests  test programs (the build's flags, then -O0)
# A target compiled with other flags still builds: GCC then reads the headers
# as text and warns (-Winvalid-pch) that its precompiled header is unusable.
#
# The headers are included into every source file of those targets, so a file
# that forgets an #include of its own may still compile here: keep including
# what each file uses. Configure with -DQEV_PCH=OFF to check that.
option(QEV_PCH "Precompile the headers every source file uses" ON)

set(QEV_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef>
  <cstdint> <cstring> <deque> <expected> <filesystem> <fstream> <functional>
  <map> <memory> <mutex> <optional> <set> <span> <string> <string_view>
  <system_error> <thread> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
set(QEV_PCH_TEST_HEADERS ${QEV_PCH_HEADERS} <gtest/gtest.h>)

# qev_pch_host(name [OPTIONS ...] [LIBRARIES ...] HEADERS ...): a target that only builds
# the precompiled header, from an empty source.
function(qev_pch_host name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "OPTIONS;LIBRARIES;HEADERS")
  set(src ${CMAKE_BINARY_DIR}/pch/${name}.cc)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// Builds the precompiled header of target ${name}.\n")
  endif()
  add_library(${name} OBJECT ${src})
  target_compile_options(${name} PRIVATE ${QEV_WARNINGS} ${arg_OPTIONS})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES})
  target_precompile_headers(${name} PRIVATE ${arg_HEADERS})
endfunction()

if(QEV_PCH)
  # An unusable precompiled header is worth a warning (CMake turns
  # -Winvalid-pch on), not a failed build.
  list(APPEND QEV_WARNINGS -Wno-error=invalid-pch)
  qev_pch_host(qev_pch_code
    LIBRARIES fmt::fmt nlohmann_json::nlohmann_json Threads::Threads
    HEADERS ${QEV_PCH_HEADERS})
  qev_pch_host(qev_pch_tests
    OPTIONS -O0
    LIBRARIES fmt::fmt nlohmann_json::nlohmann_json Threads::Threads GTest::gmock GTest::gtest
    HEADERS ${QEV_PCH_TEST_HEADERS})
endif()

# qev_apply_pch(): after every folder is added, each library, program and
# benchmark of src/, tests/ and bench/ gets the header of its kind (test
# programs, marked by qev_tests, the tests' one). Targets added by hand in a
# folder's CMakeLists need nothing of their own for it.
function(qev_apply_pch)
  if(NOT QEV_PCH)
    return()
  endif()
  get_property(dirs DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  list(FILTER dirs INCLUDE REGEX "^${PROJECT_SOURCE_DIR}/(src|tests|bench)/")
  foreach(d IN LISTS dirs)
    get_property(targets DIRECTORY ${d} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
        continue()
      endif()
      get_target_property(kind ${t} QEV_PCH_KIND)
      if(NOT kind)
        set(kind code)
      endif()
      target_precompile_headers(${t} REUSE_FROM qev_pch_${kind})
    endforeach()
  endforeach()
endfunction()
