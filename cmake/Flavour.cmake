# Every difference between the macOS build and the Windows build is a compile-time flavour. Both
# flavours compile the same sources; only BRENLO_WINDOWS_BUILD tells them apart.
#
# brenlo_add_flavour(<windows|macos>) defines:
#   tessaril_core_<flavour>   the MIDI link and the update engine (midi/, updater/)
#   tessaril_app_<flavour>    the window and its components (app/, app/windows/ in the windows flavour)
#   tessaril-updater[-macos]  the program
function(brenlo_add_flavour flavour)
  if(flavour STREQUAL "windows")
    set(is_windows 1)
    set(program_name "tessaril-updater")
  else()
    if(WIN32)
      return()   # a Windows build has the windows flavour only
    endif()
    set(is_windows 0)
    set(program_name "tessaril-updater-macos")
  endif()

  file(GLOB core_sources CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/midi/*.cpp
    ${PROJECT_SOURCE_DIR}/updater/*.cpp)
  add_library(tessaril_core_${flavour} STATIC ${core_sources})
  target_include_directories(tessaril_core_${flavour} PUBLIC ${PROJECT_SOURCE_DIR})
  # The program's version, set once by the project (CMakeLists.txt); the Windows resources take it too.
  target_compile_definitions(tessaril_core_${flavour} PUBLIC BRENLO_WINDOWS_BUILD=${is_windows}
                             BRENLO_PROGRAM_VERSION="${PROJECT_VERSION}")
  target_link_libraries(tessaril_core_${flavour} PUBLIC brenlo_juce tessaril_resources)
  brenlo_precompile_headers(tessaril_core_${flavour} core)
  if(WIN32)
    target_link_libraries(tessaril_core_${flavour} PUBLIC ws2_32)   # the virtual ports' sockets
  endif()

  file(GLOB app_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/app/*.cpp)
  list(FILTER app_sources EXCLUDE REGEX ".*/app/Main\\.cpp$")
  if(is_windows)
    file(GLOB windows_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/app/windows/*.cpp)
    list(APPEND app_sources ${windows_sources})
  endif()
  if(app_sources)
    add_library(tessaril_app_${flavour} STATIC ${app_sources})
    target_link_libraries(tessaril_app_${flavour} PUBLIC tessaril_core_${flavour})
    brenlo_precompile_headers(tessaril_app_${flavour} app)
    # It asks JUCE for the X headers before its first include, which a precompiled header would precede.
    set_source_files_properties(${PROJECT_SOURCE_DIR}/app/XEventQueueWatch.cpp PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  else()
    add_library(tessaril_app_${flavour} INTERFACE)
    target_link_libraries(tessaril_app_${flavour} INTERFACE tessaril_core_${flavour})
  endif()

  if(EXISTS ${PROJECT_SOURCE_DIR}/app/Main.cpp)
    add_executable(${program_name} ${PROJECT_SOURCE_DIR}/app/Main.cpp)
    target_link_libraries(${program_name} PRIVATE tessaril_app_${flavour})
    set_target_properties(${program_name} PROPERTIES WIN32_EXECUTABLE TRUE)
    if(is_windows AND WIN32)
      # Icon, manifest and version information (resources/CMakeLists.txt).
      target_sources(${program_name} PRIVATE $<TARGET_OBJECTS:tessaril_windows_resources>)
    endif()
  endif()
endfunction()
