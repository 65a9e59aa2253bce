# What an install holds beyond the library and its CMake and pkg-config files, and the
# packages CPack makes of it: a zip per Windows size (orvclient-VERSION-win64.zip,
# -win32.zip) and, on Linux, a tarball and a .deb. packaging/make-packages.sh builds the
# trees and makes every package and the wheels in one command.
include(GNUInstallDirs)

# The C++ binding beside the C header.
install(FILES ${PROJECT_SOURCE_DIR}/include/orvclient/orvclient.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvclient)

# The rest belongs to our own packages: a project that adds this tree with add_subdirectory
# gets the library and its headers installed, not our docs, tools or CPack settings.
if(NOT ORV_TOP_LEVEL)
  return()
endif()

# For host developers, under share/: the guide and the Windows notes, the examples as
# sources (without the test plumbing around them), the Wireshark dissector.
install(FILES ${PROJECT_SOURCE_DIR}/docs/guide.md ${PROJECT_SOURCE_DIR}/docs/windows.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        PATTERN CMakeLists.txt EXCLUDE PATTERN run_with_sim.py EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/orvclient.lua DESTINATION ${CMAKE_INSTALL_DATADIR}/orvclient/wireshark)

if(ORV_BUILD_TOOLS)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/man/orvctl.1 ${PROJECT_SOURCE_DIR}/docs/man/orv-sim.1
                ${PROJECT_SOURCE_DIR}/docs/man/radio-sim.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # Release installs strip the tools (and on Linux the shared library; the DLL is stripped
  # when it is built) and keep their debug information in NAME.debug beside them, which
  # gdb finds through the debug link.
  set(orv_stripped "bin:$<TARGET_FILE_NAME:orvctl>" "bin:$<TARGET_FILE_NAME:orv-sim>" "bin:$<TARGET_FILE_NAME:radio-sim>")
  if(NOT WIN32)
    list(APPEND orv_stripped "lib:$<TARGET_FILE_NAME:orvclient>")
  endif()
  if(CMAKE_OBJCOPY)
    install(CODE "
      if(CMAKE_INSTALL_CONFIG_NAME MATCHES \"^(Release|MinSizeRel)$\")
        foreach(entry ${orv_stripped})
          string(REGEX MATCH \"^[a-z]+\" kind \"\${entry}\")
          string(REGEX REPLACE \"^[a-z]+:\" \"\" name \"\${entry}\")
          if(kind STREQUAL \"bin\")
            set(folder \"${CMAKE_INSTALL_BINDIR}\")
          else()
            set(folder \"${CMAKE_INSTALL_LIBDIR}\")
          endif()
          if(NOT IS_ABSOLUTE \"\${folder}\")
            set(folder \"\${CMAKE_INSTALL_PREFIX}/\${folder}\")
          endif()
          set(folder \"\$ENV{DESTDIR}\${folder}\")
          if(EXISTS \"\${folder}/\${name}\")
            message(STATUS \"Stripping: \${folder}/\${name} (debug information in \${name}.debug)\")
            execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug \"\${name}\" \"\${name}.debug\"
                            WORKING_DIRECTORY \"\${folder}\" RESULT_VARIABLE failed)
            if(NOT failed)
              execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-debug --strip-unneeded
                                      \"--add-gnu-debuglink=\${name}.debug\" \"\${name}\"
                              WORKING_DIRECTORY \"\${folder}\" RESULT_VARIABLE failed)
            endif()
            if(failed)
              message(FATAL_ERROR \"could not strip \${folder}/\${name}\")
            endif()
          endif()
        endforeach()
      endif()")
  endif()
endif()

set(CPACK_PACKAGE_NAME orvclient)
set(CPACK_PACKAGE_VENDOR "orvclient")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "orvclient developers")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES OFF)  # the install rules above strip, and keep the debug files
if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(orv_package_arch win64)
  else()
    set(orv_package_arch win32)
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME orvclient-${PROJECT_VERSION}-${orv_package_arch})
else()
  set(CPACK_GENERATOR "TGZ;DEB")
  set(CPACK_PACKAGE_FILE_NAME orvclient-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "orvclient developers")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "The shared library, its C and C++ headers, CMake and pkg-config files, the tools\norvctl, orv-sim and radio-sim, the .NET assembly, and the guide, examples and\nWireshark dissector for host developers.")
  find_program(ORV_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(ORV_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # the Depends line from what the files link
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
  endif()
endif()
include(CPack)
