# The libraries of the Windows build, all from Debian (scripts/setup-windows
# installs or builds them):
# - nlohmann-json, toml++, fmt and asio are used through the headers of the
#   Linux -dev packages, which do not depend on the platform (fmt header-only).
#   Only those folders are put on the include path, never /usr/include as a
#   whole, whose C library headers are Linux's.
# - GoogleTest is compiled here from the sources of the googletest package.
# - gmp, nettle, GnuTLS, libsodium and ngtcp2 have no mingw build in Debian:
#   scripts/windows-deps cross-builds them static from Debian's source
#   packages into a prefix outside the tree, found here through pkg-config.
set(QEV_WINDOWS_INCLUDE ${CMAKE_BINARY_DIR}/windows-include)
file(MAKE_DIRECTORY ${QEV_WINDOWS_INCLUDE})
foreach(dir nlohmann fmt toml++ asio asio.hpp)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/setup-windows")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${QEV_WINDOWS_INCLUDE}/${dir} SYMBOLIC)
endforeach()

# The cross-built C libraries. The prefix's name changes with the source
# packages' versions: asked anew at every configure, and a new prefix (a
# refreshed source index) configures again.
# -DQEV_WINDOWS_DEPS=<prefix> names another prefix (built the same way).
if(NOT QEV_WINDOWS_DEPS)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/windows-deps --print-prefix
    OUTPUT_VARIABLE QEV_WINDOWS_DEPS OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_VARIABLE deps_error RESULT_VARIABLE deps_result)
  if(NOT deps_result EQUAL 0)
    message(FATAL_ERROR "the Windows build's libraries are missing: ${deps_error}")
  endif()
endif()
# The source index beside the prefix changes when it is refreshed.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QEV_WINDOWS_DEPS}/../apt/lists)
find_package(PkgConfig REQUIRED)
# Only the prefix's .pc files (never the system's Linux ones), with their
# static link lines (nettle, gmp and the Windows system libraries).
set(ENV{PKG_CONFIG_LIBDIR} ${QEV_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)
# Else the toolchain's find modes hide the prefix's libraries.
list(APPEND CMAKE_FIND_ROOT_PATH ${QEV_WINDOWS_DEPS})
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

add_library(qev_windows_nlohmann INTERFACE)
target_include_directories(qev_windows_nlohmann SYSTEM INTERFACE ${QEV_WINDOWS_INCLUDE})
add_library(nlohmann_json::nlohmann_json ALIAS qev_windows_nlohmann)

add_library(qev_windows_fmt INTERFACE)
target_include_directories(qev_windows_fmt SYSTEM INTERFACE ${QEV_WINDOWS_INCLUDE})
target_compile_definitions(qev_windows_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS qev_windows_fmt)

set(TOMLPP_INCLUDE_DIRS ${QEV_WINDOWS_INCLUDE})

set(QEV_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian package googletest)")
if(NOT EXISTS ${QEV_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "${QEV_GTEST_SOURCE} is missing: run scripts/setup-windows")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${QEV_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

set(QEV_BUILD_BENCH OFF CACHE BOOL "" FORCE)
