# Precompiled headers, for clang builds (the sanitizer builds and the fuzz targets). Every source
# file parses JUCE's module headers, and in the tests GoogleTest's, before its own first line: two to
# four seconds a file. clang reads a precompiled header in a fraction of that; g++'s is a 300 MB
# image that takes about as long to load as the headers take to parse, so g++ builds go without.
#
#   brenlo_precompile_headers(<target> <core|app|tests>)
#
# core: what midi/ and updater/ use; app: and the window's modules; tests: and GoogleTest.
# A file still includes what it uses: the precompiled header only saves the parsing.
set(brenlo_pch_core
  <juce_core/juce_core.h> <juce_events/juce_events.h> <juce_audio_basics/juce_audio_basics.h>
  <juce_cryptography/juce_cryptography.h>)
set(brenlo_pch_app ${brenlo_pch_core}
  <juce_audio_devices/juce_audio_devices.h> <juce_gui_basics/juce_gui_basics.h>)
set(brenlo_pch_tests ${brenlo_pch_app} <gtest/gtest.h> <gmock/gmock.h>)

function(brenlo_precompile_headers target level)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_precompile_headers(${target} PRIVATE ${brenlo_pch_${level}})
  endif()
endfunction()
