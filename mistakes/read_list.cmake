# Reads mistakes.cmake, the one list of the classic mistakes, into variables
# of the scope that calls read_mistakes(): MISTAKES, the names in the list's
# order, and for each NAME:
#   MISTAKE_NAME_PROGRAM, _SOURCE, _MODEL, _BREAKS, _SHOWS, _PROVOKE, _TESTS,
#     _EXPLORE as the entry gives them (TESTS and EXPLORE may be empty)
#   MISTAKE_NAME_CHANGES  its FROM/TO pairs as set() lines for apply.cmake
# and for each program with a watch, MISTAKE_WATCH_PROGRAM_SOURCE and
# MISTAKE_WATCH_PROGRAM_CHANGES. mistakes/CMakeLists.txt builds each mistake
# from them, tests/CMakeLists.txt tests each.
include_guard(GLOBAL)

# Reads the FROM/TO pairs and the other keywords of the calling function's
# arguments, from the first on, each argument whole, into M_* and changes.
# The arguments are read one by one, not through cmake_parse_arguments: the
# C++ texts hold semicolons, which a list would split. nargs is the caller's
# ARGC.
macro(read_changes first)
  set(key "")
  set(count 0)
  set(changes "")
  math(EXPR last "${nargs} - 1")
  foreach(i RANGE ${first} ${last})
    set(arg "${ARGV${i}}")
    if(key STREQUAL "")
      set(key "${arg}")
      continue()
    endif()
    if(key STREQUAL "FROM")
      math(EXPR count "${count} + 1")
      string(APPEND changes "set(FROM_${count} [==[${arg}]==])\n")
    elseif(key STREQUAL "TO")
      string(APPEND changes "set(TO_${count} [==[${arg}]==])\n")
    elseif(key MATCHES "^(PROGRAM|SOURCE|MODEL|BREAKS|SHOWS|PROVOKE|TESTS|EXPLORE)$")
      set(M_${key} "${arg}")
    else()
      message(FATAL_ERROR "${CMAKE_CURRENT_FUNCTION} ${ARGV0}: unknown keyword ${key}")
    endif()
    set(key "")
  endforeach()
  string(APPEND changes "set(CHANGE_COUNT ${count})\n")
endmacro()

# See mistakes.cmake.
function(watch)
  set(nargs ${ARGC})
  read_changes(0)
  set(MISTAKE_WATCH_${M_PROGRAM}_SOURCE ${M_SOURCE} PARENT_SCOPE)
  set(MISTAKE_WATCH_${M_PROGRAM}_CHANGES "${changes}" PARENT_SCOPE)
endfunction()

# See mistakes.cmake.
function(mistake name)
  set(nargs ${ARGC})
  foreach(key PROGRAM SOURCE MODEL BREAKS SHOWS PROVOKE TESTS EXPLORE)
    set(M_${key} "")
  endforeach()
  read_changes(1)
  if(count EQUAL 0 OR NOT M_PROGRAM OR NOT M_SOURCE OR NOT M_MODEL OR NOT M_BREAKS OR
     NOT M_SHOWS OR NOT M_PROVOKE)
    message(FATAL_ERROR "mistake ${name}: needs PROGRAM, SOURCE, FROM, TO, MODEL, SHOWS, "
                        "PROVOKE and BREAKS")
  endif()
  if(NOT M_PROVOKE MATCHES "^(repeat|random-sleep|post-pause|wake-pause|spurious-wake|start-running)$")
    message(FATAL_ERROR "mistake ${name}: PROVOKE is repeat, random-sleep, post-pause, wake-pause, "
                        "spurious-wake or start-running")
  endif()
  if(NOT M_PROGRAM IN_LIST PROGRAMS)
    message(FATAL_ERROR "mistake ${name}: ${M_PROGRAM} is no program of techniques.cmake")
  endif()
  if(NOT M_SOURCE IN_LIST PROGRAM_${M_PROGRAM}_SOURCES)
    message(FATAL_ERROR "mistake ${name}: ${M_SOURCE} is no source of ${M_PROGRAM}")
  endif()
  if(NOT M_SHOWS MATCHES "^(cannot: .+|[a-z_]+)$")
    message(FATAL_ERROR "mistake ${name}: SHOWS is the name of a kind of fault, or "
                        "\"cannot: why\"")
  endif()
  if(M_TESTS AND NOT M_TESTS MATCHES "^(cannot: .+|stress)$")
    message(FATAL_ERROR "mistake ${name}: TESTS is \"cannot: why\" or stress, or not given")
  endif()
  set(MISTAKES ${MISTAKES} ${name} PARENT_SCOPE)
  foreach(key PROGRAM SOURCE MODEL BREAKS SHOWS PROVOKE TESTS EXPLORE)
    set(MISTAKE_${name}_${key} "${M_${key}}" PARENT_SCOPE)
  endforeach()
  set(MISTAKE_${name}_CHANGES "${changes}" PARENT_SCOPE)
endfunction()

macro(read_mistakes)
  set(MISTAKES "")
  include(${PROJECT_SOURCE_DIR}/mistakes/mistakes.cmake)
endmacro()
