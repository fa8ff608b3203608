# HAND_OFF_STATIC_LINK: the flags that link the program statically, and the
# benchmark's floor, which is linked as the program is. Since GCC 13, libgcc
# registers a static program's unwind tables at start, from crtbeginT.o, and
# decodes every one of them to do so: most of a run of this program's
# instructions. A static-pie program starts from crtbeginS.o instead and
# finds its tables, should it throw, through its PT_GNU_EH_FRAME segment; but
# it relocates itself at start, which makes it the dearer link with an older
# libgcc. So -static-pie where the libgcc the compiler links (clang links
# GCC's too) is GCC 13's or newer, and where the toolchain can link a
# threaded C++ program so; -static elsewhere, and wherever the version is
# not found. The version is the name of the directory that holds crtbeginT.o,
# which GCC installs under its version ("14", or "13.2.0").
if(HAND_OFF_STATIC AND NOT HAND_OFF_SANITIZE AND NOT MSVC)
  set(static_link -static)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=crtbeginT.o
                    OUTPUT_VARIABLE crtbegin OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REGEX MATCH "/([0-9]+)[^/]*/crtbeginT\\.o$" crtbegin_in_version "${crtbegin}")
    if(crtbegin_in_version AND CMAKE_MATCH_1 GREATER_EQUAL 13)
      include(CheckCXXSourceCompiles)
      find_package(Threads REQUIRED)
      set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
      set(CMAKE_REQUIRED_LIBRARIES Threads::Threads)
      check_cxx_source_compiles([[
        #include <iostream>
        #include <thread>
        int main() {
          std::thread worker([] { std::cout << 1; });
          worker.join();
        }]] HAND_OFF_LINKS_STATIC_PIE)
      unset(CMAKE_REQUIRED_LIBRARIES)
      if(HAND_OFF_LINKS_STATIC_PIE)
        set(static_link -static-pie)
        # Its relocation at start is then a third of a run. Packed (DT_RELR),
        # the same relocations cost a third less to apply; glibc relocates a
        # static-pie program so from 2.36, and a linker that does not know
        # the option says so.
        set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie -Wl,-z,pack-relative-relocs)
        check_cxx_source_compiles([[
          #include <features.h>
          #if !__GLIBC_PREREQ(2, 36)
          #error no packed relocations in this C library
          #endif
          int main() {}]] HAND_OFF_PACKS_RELOCATIONS FAIL_REGEX "-z pack-relative-relocs ignored")
        if(HAND_OFF_PACKS_RELOCATIONS)
          list(APPEND static_link -Wl,-z,pack-relative-relocs)
        endif()
      endif()
      unset(CMAKE_REQUIRED_LINK_OPTIONS)
    endif()
  endif()
  set(HAND_OFF_STATIC_LINK ${static_link} CACHE INTERNAL "The flags that link hand_off statically")
else()
  unset(HAND_OFF_STATIC_LINK CACHE)
endif()
