# The product's three floors, bottom first: midi/ (the MIDI link), updater/ (the engine), app/ (the
# window). A floor may include its own headers and those of the floors below it, never one above:
# the lower floors are built and tested without the window, and the arrows stay easy to follow.
#
#   cmake -DSOURCE_DIR=<source folder> -P CheckFloors.cmake
#
# Fails listing every include that points upward, as "file:line: include".
cmake_minimum_required(VERSION 3.22)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<source folder> -P CheckFloors.cmake")
endif()

set(floors midi updater app)
set(upward_includes "")

foreach(floor IN LISTS floors)
  list(FIND floors ${floor} level)
  math(EXPR first_above "${level} + 1")
  list(LENGTH floors count)
  if(first_above GREATER_EQUAL count)
    break()
  endif()
  list(SUBLIST floors ${first_above} -1 floors_above)

  file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
       ${SOURCE_DIR}/${floor}/*.h ${SOURCE_DIR}/${floor}/*.cpp)
  if(NOT sources)
    message(FATAL_ERROR "no sources in ${SOURCE_DIR}/${floor}")
  endif()

  foreach(source IN LISTS sources)
    file(STRINGS ${SOURCE_DIR}/${source} lines)
    set(line_number 0)
    foreach(line IN LISTS lines)
      math(EXPR line_number "${line_number} + 1")
      if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">]")
        continue()
      endif()
      # Any folder of the included path counts, so "../app/X.h" is caught as well as "app/X.h".
      string(REPLACE "/" ";" parts "${CMAKE_MATCH_1}")
      list(REMOVE_AT parts -1)
      foreach(part IN LISTS parts)
        if(part IN_LIST floors_above)
          string(STRIP "${line}" include)
          list(APPEND upward_includes "${source}:${line_number}: ${include}")
          break()
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

if(upward_includes)
  list(JOIN upward_includes "\n  " listed)
  message(FATAL_ERROR "Includes from a lower floor to a higher one (floors, bottom first: ${floors}):\n  ${listed}")
endif()
message(STATUS "No include points upward (floors, bottom first: ${floors})")
