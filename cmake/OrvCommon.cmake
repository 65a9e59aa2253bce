# Flags and helpers shared by every target of the tree.

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-Wall -Wextra -Werror)
endif()

if(ORV_SANITIZER STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ORV_SANITIZER STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ORV_SANITIZER STREQUAL "")
  message(FATAL_ERROR "ORV_SANITIZER must be empty, asan or tsan")
endif()

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt,
# so subsystems and tools can be added without touching a shared file.
function(orv_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# orv_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s])
# One GoogleTest executable, registered with CTest as one test. Cross builds run it
# through CMAKE_CROSSCOMPILING_EMULATOR (wine).
function(orv_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest_main)
  if(WIN32)
    target_link_options(${T_NAME} PRIVATE -static)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# orv_add_subsystem(NAME name DEPS ...): the static library orv_<name> from every .cpp of
# the current folder (backend folders are the platform's own business).
function(orv_add_subsystem)
  cmake_parse_arguments(S "" "NAME" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(orv_${S_NAME} STATIC ${sources})
    target_link_libraries(orv_${S_NAME} PUBLIC ${S_DEPS})
  else()
    add_library(orv_${S_NAME} INTERFACE)
    target_link_libraries(orv_${S_NAME} INTERFACE ${S_DEPS})
  endif()
endfunction()

# orv_add_unit_tests(SUBSYSTEM name LIBS ...): one test executable per *_test.cpp in the
# current folder, named <subsystem>_<file>, so a broken file never hides another's tests.
function(orv_add_unit_tests)
  cmake_parse_arguments(U "" "SUBSYSTEM;TIMEOUT" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(test IN LISTS tests)
    get_filename_component(stem ${test} NAME_WE)
    orv_add_test(NAME ${U_SUBSYSTEM}_${stem} SOURCES ${test} LIBS ${U_LIBS} orv_test_support
                 LABELS ${U_SUBSYSTEM} TIMEOUT ${U_TIMEOUT})
  endforeach()
endfunction()
