# Unity (jumbo) builds: each target's sources are compiled in batches, one
# compiler run per batch, which parses the headers and instantiates the
# templates (asio, nlohmann-json, GoogleTest, std::format) they share once per
# batch instead of once per file. On for every target added after this file.
#
# Files of one batch share a translation unit, so two files of one target
# must not define the same name at file scope, in an anonymous namespace or
# as a static function: give the helper a name of its own, or, where a file
# cannot share a batch (it defines macros others trip on, say), leave it out
# with qev_unity_exclude(file.cc) in its folder's CMakeLists. Files of one
# operating system (*_posix.cc, *_win.cc) never meet in a batch. Configure
# with -DQEV_UNITY=OFF to build file by file, e.g. to check that each file
# includes what it uses.
option(QEV_UNITY "Compile each target's sources in batches (unity build)" ON)
set(QEV_UNITY_BATCH_SIZE 16 CACHE STRING "Source files per unity batch")
if(QEV_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${QEV_UNITY_BATCH_SIZE})
  # In a batch every source file counts as a header to GCC, so a template of
  # a real header (a coroutine frame, a closure) instantiated with a type of
  # a file's anonymous namespace draws -Wsubobject-linkage, which is only
  # meant for types defined in headers.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND QEV_WARNINGS -Wno-subobject-linkage)
  endif()
endif()

# qev_unity_exclude(<files...>): compiles these files on their own, outside
# the batches (paths relative to the calling folder, or absolute).
function(qev_unity_exclude)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
