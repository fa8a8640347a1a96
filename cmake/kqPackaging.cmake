# What `cmake --install` puts under the prefix, the CMake and pkg-config
# files that let other projects find it, and the packages CPack makes of it:
# a Debian package on Linux, a zip from the Windows cross build. Test and
# benchmark programs are never installed.
include(CMakePackageConfigHelpers)

set(kq_include_dir ${CMAKE_INSTALL_INCLUDEDIR}/kq)
set(kq_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kq)

set(kq_programs kqTest)
if(TARGET kqSim)
  list(APPEND kq_programs kqSim)
endif()
# kqSend is built where SQLite is found, for its journal: on Windows once
# scripts/windows-deps.sh has made it.
if(TARGET kqSend)
  list(APPEND kq_programs kqSend)
endif()

install(FILES
    ${PROJECT_SOURCE_DIR}/client/kqClient.h
    ${PROJECT_SOURCE_DIR}/client/kqClient.hpp
    ${PROJECT_SOURCE_DIR}/library/kqApi.h
  DESTINATION ${kq_include_dir})

# The zip's README: the tree's, and after it the versions of the libraries
# linked in, as scripts/windows-deps.sh recorded them beside the libraries
# (the folder above OpenSSL's headers). Their licences go in licenses/.
function(kq_zip_readme)
  get_filename_component(deps ${OPENSSL_INCLUDE_DIR} DIRECTORY)
  if(NOT EXISTS ${deps}/VERSIONS)
    message(FATAL_ERROR "${deps}/VERSIONS is missing: run scripts/windows-deps.sh")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/README.md ${deps}/VERSIONS)
  file(READ ${PROJECT_SOURCE_DIR}/README.md readme)
  file(STRINGS ${deps}/VERSIONS versions REGEX "^[^#]")
  string(APPEND readme "\n## The libraries in this zip\n\n"
    "The files in bin/ that use these hold static copies of them, built from Debian's source packages "
    "(Debian's patches applied) by scripts/windows-deps.sh; their licences are in licenses/.\n\n")
  foreach(line IN LISTS versions)
    string(REPLACE " " ";" fields "${line}")
    list(GET fields 0 package)
    list(GET fields 1 version)
    string(APPEND readme "- Debian source package `${package}`, version ${version}\n")
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/zip/README.md "${readme}")
  install(FILES ${PROJECT_BINARY_DIR}/zip/README.md DESTINATION .)
  install(DIRECTORY ${deps}/licenses/ DESTINATION licenses)
endfunction()

if(WIN32)
  # The zip: the DLLs beside kqTest.exe, which loads kqApi.dll from its own
  # folder, and kqSend.exe, which links kqClient.dll; no import libraries, no
  # CMake files. The README's pages beside it.
  install(TARGETS ${kq_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES $<TARGET_FILE:kqApi> $<TARGET_FILE:kqClient> DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Stripped like the programs: install(FILES) has no strip step of its own,
  # and kqClient.dll's debug info is most of its size.
  foreach(dll kqApi kqClient)
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\"
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${dll}>\")
    endif()")
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
  # The C# binding as source, compiled into the application; its
  # [DllImport("kqClient")] finds bin/kqClient.dll copied beside the program.
  install(FILES ${PROJECT_SOURCE_DIR}/bindings/dotnet/Kq.cs DESTINATION dotnet)
  install(FILES ${PROJECT_SOURCE_DIR}/bindings/dotnet/sample/Program.cs DESTINATION dotnet/sample)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION docs FILES_MATCHING PATTERN "*.md")
  kq_zip_readme()
else()
  # kqTest dlopens the bare name "libkqApi.so": its own folder first, then its
  # RUNPATH, relative to the executable so that the tree can move. kqSend
  # needs libkqClient.so.1 from there. kqSim links none of ours.
  file(RELATIVE_PATH kq_bin_to_lib
    /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set(kq_install_rpath "$ORIGIN/${kq_bin_to_lib}")
  # Built with it too: CMake would otherwise pad the build RPATH with empty
  # entries to make room for it, and an empty entry is the current directory.
  set_target_properties(kqTest PROPERTIES
    INSTALL_RPATH "${kq_install_rpath}" BUILD_WITH_INSTALL_RPATH ON)
  if(TARGET kqSend)
    # $ORIGIN as well: in the build tree libkqClient.so.1 lies beside it.
    set_target_properties(kqSend PROPERTIES
      INSTALL_RPATH "${kq_install_rpath};$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
  endif()
  install(TARGETS ${kq_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(TARGET kqRelay)
    # As kqSend: libkqClient.so.1 from ../lib once installed, from beside it in the build tree.
    set_target_properties(kqRelay PROPERTIES
      INSTALL_RPATH "${kq_install_rpath};$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
    install(TARGETS kqRelay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/examples/relay.toml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
    # The unit names kqRelay by its installed path, known only when installing:
    # cpack installs under /usr whatever prefix was configured.
    install(CODE "
      set(KQ_BIN_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
      set(KQ_DOC_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
      configure_file(\"${PROJECT_SOURCE_DIR}/relay/packaging/kqrelay.service.in\"
        \"${PROJECT_BINARY_DIR}/unit/kqrelay.service\" @ONLY)
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
        FILES \"${PROJECT_BINARY_DIR}/unit/kqrelay.service\")")
  endif()

  set_target_properties(kqApi PROPERTIES EXPORT_NAME api)
  set_target_properties(kqApiHeaders PROPERTIES EXPORT_NAME api_headers)
  set_target_properties(kqClient PROPERTIES EXPORT_NAME client)
  set_target_properties(kqClientHeaders PROPERTIES EXPORT_NAME client_headers)
  # libkqApi.so stays unversioned: that is the name kqTest loads.
  install(TARGETS kqApi kqApiHeaders kqClient kqClientHeaders EXPORT kqTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(EXPORT kqTargets NAMESPACE kq:: DESTINATION ${kq_cmake_dir})

  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kqConfig.cmake.in
    ${PROJECT_BINARY_DIR}/kqConfig.cmake INSTALL_DESTINATION ${kq_cmake_dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/kqConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/kqConfig.cmake ${PROJECT_BINARY_DIR}/kqConfigVersion.cmake
    DESTINATION ${kq_cmake_dir})

  # The .pc file finds the prefix from where it lies, so an installed tree
  # can be moved.
  set(kq_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  file(RELATIVE_PATH kq_pc_to_prefix /prefix/${kq_pc_dir} /prefix)
  string(REGEX REPLACE "/$" "" kq_pc_to_prefix "${kq_pc_to_prefix}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/kqclient.pc.in ${PROJECT_BINARY_DIR}/kqclient.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/kqclient.pc DESTINATION ${kq_pc_dir})

  # The Python binding (pure Python over ctypes) where Debian's python3 looks
  # for packages under /usr; it finds libkqClient.so.1 through its SONAME.
  set(KQ_PYTHON_INSTALL_DIR lib/python3/dist-packages CACHE STRING
    "Where the kq Python package is installed, relative to the prefix")
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/kq DESTINATION ${KQ_PYTHON_INSTALL_DIR}
    FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)

  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The pages the README links to, beside it as in the source tree.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
    FILES_MATCHING PATTERN "*.md")
endif()

# ---- CPack ---------------------------------------------------------------------

set(CPACK_PACKAGE_NAME kq)
set(CPACK_PACKAGE_VENDOR "the kq developers")
set(CPACK_PACKAGE_CONTACT "the kq developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "SMS gateway client libraries (kqApi, kqClient), kqTest, kqSim, kqSend and the kqRelay daemon")
set(CPACK_PACKAGE_DESCRIPTION
  "kqApi and kqClient speak an SMS gateway's text protocol over TCP. kqClient reports the outcome of each message and reconnects on its own. The package holds both libraries, their headers, CMake and pkg-config files, the console kqTest, the gateway simulator kqSim and, when built, the sender kqSend and the HTTP daemon kqRelay with its systemd unit (installed, not enabled).")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_CHECKSUM SHA256)
# The packages carry stripped copies; the build tree keeps its debug info.
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME kq-${PROJECT_VERSION}-windows-x86_64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the kq developers")
  # Dependencies from the binaries themselves (dpkg-shlibdeps, dpkg-dev).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The Python binding in it needs a python3, the rest does not.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS python3)
  # A shlibs file and the ldconfig trigger for libkqClient.so.1.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  if(TARGET kqRelay)
    # postinst makes the kqrelay user (adduser) and /etc/kqrelay; no script
    # enables or starts the service.
    set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      ${PROJECT_SOURCE_DIR}/relay/packaging/postinst
      ${PROJECT_SOURCE_DIR}/relay/packaging/prerm
      ${PROJECT_SOURCE_DIR}/relay/packaging/postrm)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  endif()
endif()
include(CPack)
