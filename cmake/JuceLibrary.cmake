# The JUCE modules, compiled once into one static library that the program, the tools and the tests
# link. It links the modules privately and re-exports their definitions and include folders, so that
# every executable sees the same JUCE settings without compiling the modules again.
add_library(brenlo_juce STATIC)

target_link_libraries(brenlo_juce
  PRIVATE
    juce::juce_core
    juce::juce_events
    juce::juce_data_structures
    juce::juce_cryptography
    juce::juce_graphics
    juce::juce_gui_basics
    juce::juce_audio_basics
    juce::juce_audio_devices
  PUBLIC
    juce::juce_recommended_config_flags
    juce::juce_recommended_warning_flags)

target_compile_definitions(brenlo_juce
  PUBLIC
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_STANDALONE_APPLICATION=1
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_USE_XRANDR=1
    JUCE_USE_XINERAMA=1
    JUCE_USE_XCURSOR=1
    JUCE_SILENCE_XCODE_15_LINKER_WARNING=1)

target_include_directories(brenlo_juce INTERFACE
  $<TARGET_PROPERTY:brenlo_juce,INCLUDE_DIRECTORIES>)
target_compile_definitions(brenlo_juce INTERFACE
  $<TARGET_PROPERTY:brenlo_juce,COMPILE_DEFINITIONS>)

set_target_properties(brenlo_juce PROPERTIES
  POSITION_INDEPENDENT_CODE TRUE
  VISIBILITY_INLINES_HIDDEN TRUE
  C_VISIBILITY_PRESET hidden
  CXX_VISIBILITY_PRESET hidden)

# Debian's JUCE uses the system's zlib, libpng and libjpeg; hand them (and the other system
# libraries the modules need) on to everything that links the library.
# On Windows JUCE draws and plays MIDI through Win32 itself: only the image libraries and zlib,
# static, in link order.
find_package(PkgConfig REQUIRED)
if(WIN32)
  pkg_check_modules(BRENLO_SYSTEM_LIBS REQUIRED IMPORTED_TARGET libpng libjpeg zlib)
  target_link_libraries(brenlo_juce PUBLIC -static-libgcc -static-libstdc++)
else()
  pkg_check_modules(BRENLO_SYSTEM_LIBS REQUIRED IMPORTED_TARGET alsa freetype2 fontconfig zlib libpng libjpeg)
endif()
find_package(Threads REQUIRED)
target_link_libraries(brenlo_juce PUBLIC PkgConfig::BRENLO_SYSTEM_LIBS Threads::Threads ${CMAKE_DL_LIBS})
