# Cross-compiling the Windows program with Debian's MinGW-w64 (x86_64, posix threads).
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/MinGW-w64-x86_64.cmake -DBRENLO_MINGW_PREFIX=<prefix> ...
#
# BRENLO_MINGW_PREFIX holds the third-party libraries built for Windows (libpng, libjpeg-turbo,
# GoogleTest: tools/windows/mingw-prefix.sh). Programs built here run under Wine where the build
# needs them (the packaging tools, test discovery).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BRENLO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BRENLO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRENLO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BRENLO_MINGW_TRIPLE}-windres)

# try_compile projects see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BRENLO_MINGW_PREFIX)
if(NOT BRENLO_MINGW_PREFIX AND DEFINED ENV{BRENLO_MINGW_PREFIX})
  set(BRENLO_MINGW_PREFIX "$ENV{BRENLO_MINGW_PREFIX}")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${BRENLO_MINGW_TRIPLE})
if(BRENLO_MINGW_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${BRENLO_MINGW_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Debian's JUCE: its modules are sources and juceaide is a host program, so the host's
# package configuration serves the cross-build as it is.
if(NOT JUCE_DIR)
  file(GLOB brenlo_juce_config_dirs /usr/lib/*/cmake/JUCE-* /usr/lib/cmake/JUCE-*)
  if(brenlo_juce_config_dirs)
    list(GET brenlo_juce_config_dirs 0 brenlo_juce_config_dir)
    set(JUCE_DIR ${brenlo_juce_config_dir} CACHE PATH "Debian's JUCE package configuration")
  endif()
endif()

# pkg-config looks only at Windows libraries.
if(BRENLO_MINGW_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${BRENLO_MINGW_PREFIX}/lib/pkgconfig:/usr/${BRENLO_MINGW_TRIPLE}/lib/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/${BRENLO_MINGW_TRIPLE}/lib/pkgconfig")
endif()
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The executables carry the MinGW runtime, so they run without its DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The test programs built here run under Wine, each in a copy of a Wine prefix of the build
# folder's own (tests side by side then have Windows user folders of their own), and mark the
# start of their main, so that a process that Wine could not start is told from a failed test.
find_program(BRENLO_WINE_PROGRAM wine)
if(BRENLO_WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_CURRENT_LIST_DIR}/../tools/windows/wine-run.sh --prefix ${CMAKE_BINARY_DIR}/wine/prefix --private --test-process)
endif()
