# The libraries of the Windows build, all from Debian packages (installed by
# scripts/setup-windows):
# - nlohmann-json, toml++, fmt and asio are used through the headers of the
#   Linux -dev packages, which do not depend on the platform (fmt header-only).
#   Only those folders are put on the include path, never /usr/include as a
#   whole, whose C library headers are Linux's.
# - GoogleTest is compiled here from the sources of the googletest package.
# libsodium, ngtcp2 and GnuTLS have no mingw build in Debian: what needs them
# is not part of the Windows build.
set(QEV_WINDOWS_INCLUDE ${CMAKE_BINARY_DIR}/windows-include)
file(MAKE_DIRECTORY ${QEV_WINDOWS_INCLUDE})
foreach(dir nlohmann fmt toml++)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/setup-windows")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${QEV_WINDOWS_INCLUDE}/${dir} SYMBOLIC)
endforeach()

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
