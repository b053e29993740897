# The techniques and the programs that show them, one row a program: the one
# list that the build, the tour, the mistakes and the tests read. A new
# technique is a row here and its own files: its folder with its
# CMakeLists, its scenario in tour/scenarios.cpp, its tests and its model
# (the README's layout section lists them).
#
# program(NAME DIR folder SOURCES file... LIBS lib... SCENARIO name
#         TESTS file [STRESS_TESTS file] MODEL name)
#   DIR           the folder that builds it (added to the build once)
#   SOURCES       every source it is built from, from the project's top: a
#                 mistake of mistakes/mistakes.cmake changes one of them and
#                 builds the program again from the rest
#   LIBS          what it links
#   SCENARIO      the tour's scenario that runs it (tour --only NAME)
#   TESTS         the C++ tests of its technique, in tests/, which must go
#                 red on each of its mistakes; STRESS_TESTS those that a
#                 mistake marked TESTS stress must turn red
#   MODEL         its SPIN models, models/MODEL.cmake
# The rows come in the tour's order.
set(PROGRAMS "")
function(program name)
  cmake_parse_arguments(P "" "DIR;SCENARIO;TESTS;STRESS_TESTS;MODEL" "SOURCES;LIBS" ${ARGN})
  if(NOT P_DIR OR NOT P_SOURCES OR NOT P_SCENARIO OR NOT P_TESTS OR NOT P_MODEL)
    message(FATAL_ERROR "program ${name}: needs DIR, SOURCES, SCENARIO, TESTS and MODEL")
  endif()
  set(PROGRAMS ${PROGRAMS} ${name} PARENT_SCOPE)
  foreach(field DIR SOURCES LIBS SCENARIO TESTS STRESS_TESTS MODEL)
    set(PROGRAM_${name}_${field} "${P_${field}}" PARENT_SCOPE)
  endforeach()
endfunction()

program(baton DIR semaphores SOURCES semaphores/baton.cpp LIBS Threads::Threads
        SCENARIO baton TESTS semaphores_test.cpp MODEL semaphores)
program(tandem DIR semaphores SOURCES semaphores/tandem.cpp LIBS Threads::Threads
        SCENARIO tandem TESTS semaphores_test.cpp MODEL semaphores)
program(server DIR barrier SOURCES barrier/server.cpp LIBS ${RT_LIBRARY}
        SCENARIO barrier TESTS barrier_test.cpp MODEL barrier)
program(client DIR barrier SOURCES barrier/client.cpp LIBS ${RT_LIBRARY}
        SCENARIO barrier TESTS barrier_test.cpp MODEL barrier)
program(conveyor DIR conveyor SOURCES conveyor/conveyor.cpp conveyor/circular_array.cpp
        LIBS Threads::Threads SCENARIO conveyor TESTS circular_array_test.cpp
        STRESS_TESTS circular_array_stress_test.cpp MODEL monitor)

# Each field of the rows, in the rows' order, once each: the folders, the
# scenarios, the models.
function(program_fields field out)
  set(values "")
  foreach(p IN LISTS PROGRAMS)
    list(APPEND values ${PROGRAM_${p}_${field}})
  endforeach()
  list(REMOVE_DUPLICATES values)
  set(${out} ${values} PARENT_SCOPE)
endfunction()
