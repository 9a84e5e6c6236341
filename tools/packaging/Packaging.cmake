# Making firmware packages and appending them to an executable.
#
# brenlo_add_synthetic_package(<name> VERSION <version> [PREFIX <prefix>] [SIZE <bytes>]
#                              [SEED <n>] [STORE] [ALL])
#   A target <name> that makes, in <binary dir>/<name>/, the synthetic SysEx file
#   <prefix><version>.syx (make-syx) and the package <prefix><version>.kpf (make-package).
#   PREFIX defaults to "tessaril-fw-", SIZE to 359267, SEED to 1. The package's path is the
#   target's property BRENLO_PACKAGE_FILE. Synthetic firmware is for tests and the demo only.
#
# brenlo_append_packages(<target> <package>...)
#   After <target> is linked, appends a ZIP archive of the packages to its file, its offsets
#   adjusted so that the file still runs and the updater finds the archive. A package is a .kpf
#   file (relative paths count from the calling CMakeLists.txt's folder) or a target made by
#   brenlo_add_synthetic_package. A changed package relinks the target, which appends again.

function(brenlo_add_synthetic_package name)
  cmake_parse_arguments(ARG "STORE;ALL" "VERSION;PREFIX;SIZE;SEED" "" ${ARGN})
  if(NOT ARG_VERSION)
    message(FATAL_ERROR "brenlo_add_synthetic_package(${name}): VERSION is required")
  endif()
  if(NOT DEFINED ARG_PREFIX)
    set(ARG_PREFIX "tessaril-fw-")
  endif()
  if(NOT ARG_SIZE)
    set(ARG_SIZE 359267)
  endif()
  if(NOT ARG_SEED)
    set(ARG_SEED 1)
  endif()
  set(store_option "")
  if(ARG_STORE)
    set(store_option "--store")
  endif()
  set(all_option "")
  if(ARG_ALL)
    set(all_option ALL)
  endif()

  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set(syx ${dir}/${ARG_PREFIX}${ARG_VERSION}.syx)
  set(kpf ${dir}/${ARG_PREFIX}${ARG_VERSION}.kpf)

  add_custom_command(
    OUTPUT ${syx} ${kpf}
    COMMAND make-syx --size ${ARG_SIZE} --seed ${ARG_SEED} --out ${syx}
    COMMAND make-package --version ${ARG_VERSION} --prefix ${ARG_PREFIX} --out ${dir} ${store_option} ${syx}
    DEPENDS make-syx make-package
    COMMENT "Making the synthetic package ${ARG_PREFIX}${ARG_VERSION}.kpf"
    VERBATIM)
  add_custom_target(${name} ${all_option} DEPENDS ${kpf})
  set_target_properties(${name} PROPERTIES BRENLO_PACKAGE_FILE ${kpf})
endfunction()

function(brenlo_append_packages target)
  if(NOT ARGN)
    return()
  endif()

  find_program(BRENLO_ZIP_PROGRAM zip)
  find_program(BRENLO_UNZIP_PROGRAM unzip)
  if(NOT BRENLO_ZIP_PROGRAM OR NOT BRENLO_UNZIP_PROGRAM)
    message(FATAL_ERROR "brenlo_append_packages needs zip and unzip (./setup.sh installs them)")
  endif()

  set(files "")
  foreach(package IN LISTS ARGN)
    if(TARGET ${package})
      get_target_property(file ${package} BRENLO_PACKAGE_FILE)
      if(NOT file)
        message(FATAL_ERROR "brenlo_append_packages: target ${package} makes no package")
      endif()
      add_dependencies(${target} ${package})
    else()
      get_filename_component(file ${package} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      if(NOT EXISTS ${file})
        message(FATAL_ERROR "brenlo_append_packages: no package ${file}")
      endif()
    endif()
    list(APPEND files ${file})
  endforeach()

  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${files})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/append-packages.sh $<TARGET_FILE:${target}> ${files}
    COMMENT "Appending firmware packages to ${target}"
    VERBATIM)
endfunction()
