# cmake -DBUILD=dir -DMODEL=name -P model_check.cmake
# Passes if the build holds the test model.MODEL and it expects a
# counterexample: the model of a mistake must go wrong as the program does.
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${BUILD} --show-only=json-v1
                        -R "^model\\.${MODEL}$"
                OUTPUT_VARIABLE json RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not list the tests of ${BUILD}")
endif()
string(JSON count LENGTH "${json}" tests)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "there is no test model.${MODEL}")
endif()
string(JSON command GET "${json}" tests 0 command)
if(NOT command MATCHES "\"--expect\",[ \n]*\"counterexample\"")
  message(FATAL_ERROR "model.${MODEL} does not expect a counterexample: ${command}")
endif()
message(STATUS "model.${MODEL} expects a counterexample")
