# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (GCC, posix
# thread model, so std::thread and std::mutex work). The C and C++ runtimes
# and winpthreads are linked statically: the .exe files need only the
# system's own DLLs (KERNEL32, ADVAPI32, msvcrt, ...).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QEV_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QEV_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QEV_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QEV_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QEV_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 1809 or later: the pseudo console needs NTDDI_VERSION as well,
# or HPCON and its calls are not declared. UNICODE: every call we make is
# the UTF-16 (W) one.
add_compile_definitions(_WIN32_WINNT=0x0A00 NTDDI_VERSION=0x0A000006 UNICODE _UNICODE
                        WIN32_LEAN_AND_MEAN NOMINMAX)
add_link_options(-static -static-libgcc -static-libstdc++)
# GCC 12 for mingw defines std::type_info::operator== inline under C++23 and
# again in the static libstdc++ (GCC bug 110572); both are the same code.
add_link_options(-Wl,--allow-multiple-definition)

# Tests run under wine when cross-compiled.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
