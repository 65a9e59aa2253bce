# Flags and helpers shared by every target of the tree.
include(GNUInstallDirs)

# Warnings for our own targets only (orv_apply_warnings below), never for googletest or a
# project that includes this one; errors only when asked for.
set(ORV_WARNING_FLAGS "")
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  list(APPEND ORV_WARNING_FLAGS -Wall -Wextra)
  if(ORV_WARNINGS_AS_ERRORS)
    list(APPEND ORV_WARNING_FLAGS -Werror)
  endif()
  # GCC 12 at -O3 reports overlapping copies inside libstdc++'s own string code wherever a
  # text is put in front of a std::string (GCC bug 105651); the code is fine.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND ORV_WARNING_FLAGS -Wno-restrict)
  endif()
endif()

# orv_apply_warnings(DIR): gives ORV_WARNING_FLAGS to every compiled target defined in DIR
# and the folders below it that belong to this source tree (the googletest folder does not).
function(orv_apply_warnings dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(imported ${target} IMPORTED)
    if(NOT imported AND type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:${ORV_WARNING_FLAGS}>)
    endif()
  endforeach()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${child}" NORMALIZE ours)
    set(theirs OFF)
    if(ORV_GTEST_SOURCE_DIR)
      cmake_path(IS_PREFIX ORV_GTEST_SOURCE_DIR "${child}" NORMALIZE theirs)
    endif()
    if(ours AND NOT theirs)
      orv_apply_warnings(${child})
    endif()
  endforeach()
endfunction()

# orv_check_header_version(HEADER): the header's version macros must match PROJECT_VERSION.
function(orv_check_header_version header)
  file(STRINGS ${header} lines REGEX "^#define ORVCLIENT_VERSION_(MAJOR|MINOR|PATCH) ")
  set(found "")
  foreach(part MAJOR MINOR PATCH)
    set(value "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^#define ORVCLIENT_VERSION_${part} +([0-9]+)")
        set(value ${CMAKE_MATCH_1})
      endif()
    endforeach()
    list(APPEND found "${value}")
  endforeach()
  list(JOIN found "." found)
  if(NOT found STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "${header} says version '${found}', the project ${PROJECT_VERSION}: change both together")
  endif()
endfunction()

# orv_install_program(TARGET): installs a program into the binary folder with a run path
# that finds the installed shared library from there.
function(orv_install_program target)
  if(NOT WIN32 AND NOT APPLE)
    file(RELATIVE_PATH to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_lib}")
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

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
