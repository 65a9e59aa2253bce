# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DLIBRARY=... -DHEADER=... -DHOST_SOURCE=... -DC_COMPILER=... -P PkgConfigLibdir.cmake
# What the guide promises for pkg-config, for a system install with Debian's multi-level
# libdir: the tree is configured for prefix /usr and libdir lib/x86_64-linux-gnu, its
# orvclient.pc is laid out with the header and the built library under a scratch root as
# an install there would lay them out, and a C host builds from pkg-config's flags alone.
file(REMOVE_RECURSE ${WORK_DIR})
find_program(PKG_CONFIG pkg-config)
if(NOT PKG_CONFIG)
  message(STATUS "no pkg-config: nothing to check")
  return()
endif()
set(libdir lib/x86_64-linux-gnu)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/tree -DCMAKE_INSTALL_PREFIX=/usr
                        -DCMAKE_INSTALL_LIBDIR=${libdir} -DORV_BUILD_TESTS=OFF -DORV_BUILD_TOOLS=OFF
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure for prefix /usr failed")
endif()
set(root ${WORK_DIR}/scratch/usr)
file(COPY ${WORK_DIR}/tree/src/client/orvclient.pc DESTINATION ${root}/${libdir}/pkgconfig)
file(COPY ${HEADER} DESTINATION ${root}/include/orvclient)
file(COPY_FILE ${LIBRARY} ${root}/${libdir}/liborvclient.so)
file(COPY_FILE ${LIBRARY} ${root}/${libdir}/liborvclient.so.0)

set(ENV{PKG_CONFIG_PATH} ${root}/${libdir}/pkgconfig)
unset(ENV{PKG_CONFIG_LIBDIR})
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs orvclient OUTPUT_VARIABLE flags RESULT_VARIABLE rc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know orvclient")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
execute_process(COMMAND ${C_COMPILER} -std=c11 ${HOST_SOURCE} ${flags} -o ${WORK_DIR}/host RESULT_VARIABLE rc
                ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a host does not build from pkg-config's flags (${flags}): ${err}")
endif()
execute_process(COMMAND ${PKG_CONFIG} --variable=libdir orvclient OUTPUT_VARIABLE pc_libdir
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(ENV{LD_LIBRARY_PATH} ${pc_libdir})
execute_process(COMMAND ${WORK_DIR}/host RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the host built from pkg-config's flags failed (${rc})")
endif()
message(STATUS "pkg-config serves a /usr install with libdir ${libdir}: ${flags}")
