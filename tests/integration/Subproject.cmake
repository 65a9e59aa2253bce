# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -P Subproject.cmake
# Configure-time promises to projects that build us from source:
#   - add_subdirectory gives orvclient::orvclient and none of our tests or tools;
#   - our warning flags reach our targets only, and are no errors unless asked for;
#   - without the googletest sources, configuring the tests stops with a hint.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/integration/subproject -B ${WORK_DIR}/host
                        -G ${GENERATOR} -DORV_SOURCE_DIR=${SOURCE_DIR} -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a host project cannot add the library as a subfolder:\n${out}")
endif()
file(READ ${WORK_DIR}/host/compile_commands.json commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
set(ours_seen OFF)
foreach(i RANGE ${last})
  string(JSON command GET "${commands}" ${i} command)
  string(JSON file GET "${commands}" ${i} file)
  if(command MATCHES "-Werror")
    message(FATAL_ERROR "warnings are errors without being asked for: ${file}")
  endif()
  if(file MATCHES "consumer/main\\.c$")
    if(command MATCHES "-Wall|-Wextra")
      message(FATAL_ERROR "our warning flags reach the host's own target: ${command}")
    endif()
  elseif(command MATCHES "-Wall")
    set(ours_seen ON)
  endif()
endforeach()
if(NOT ours_seen)
  message(FATAL_ERROR "our own targets get no warning flags")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/no-gtest -G ${GENERATOR}
                        -DORV_GTEST_SOURCE_DIR=${WORK_DIR}/no-such-folder
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0 OR NOT out MATCHES "googletest" OR NOT out MATCHES "-DORV_BUILD_TESTS=OFF")
  message(FATAL_ERROR "a missing googletest gives no clear message:\n${out}")
endif()
message(STATUS "subfolder use and configure messages as promised")
