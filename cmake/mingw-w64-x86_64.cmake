# Cross-compiling for 64-bit Windows with MinGW-w64 (Debian's
# g++-mingw-w64-x86-64-posix), whose POSIX thread model backs std::thread.
# The programs run under Wine (Debian's wine64): the preset names it as the
# emulator, by the path where Debian 12's and 13's wine64 both put the loader
# (a wine on PATH would take one more package, wine, for its start script).
# Two settings there are for Debian 13's Wine 10, and change nothing under
# Debian 12's Wine 8: TMPDIR is kept from Wine, which aborts at start
# ("free(): invalid pointer") whenever TMPDIR is set, as the tests set it;
# and no display driver is loaded, for these are console programs, and the
# Wayland driver says on stderr that XDG_RUNTIME_DIR is not set where there
# is no desktop.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# MinGW's runtime DLLs are not on Wine's path, so every program here, the
# tests too, carries its runtime within it.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
