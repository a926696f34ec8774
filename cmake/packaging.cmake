# The documents installed beside the program, and the packages CPack makes
# from the installed tree: a .deb, an .rpm and a .tar.gz on Linux, a .zip
# for Windows.
#   (cd build/release && cpack -G DEB)   or -G RPM, -G TGZ
#   (cd build/windows && cpack -G ZIP)
set(MARVOLIX_CONTACT "The marvolix authors <marvolix@users.noreply.example>")
set(MARVOLIX_MANUAL ${PROJECT_SOURCE_DIR}/doc/marvolix.1)

if(WIN32)
  # One folder: the program, its licence, the notes for Windows users (CR LF,
  # so that Notepad of any age shows lines), the changelog, and the manual
  # rendered for reading without man.
  set(MARVOLIX_WINDOWS_README ${PROJECT_BINARY_DIR}/README.txt)
  configure_file(doc/windows-readme.txt.in ${MARVOLIX_WINDOWS_README} @ONLY NEWLINE_STYLE CRLF)
  install(FILES LICENSE CHANGELOG.md ${MARVOLIX_WINDOWS_README} DESTINATION .)
  find_program(MARVOLIX_MANDOC mandoc)
  if(MARVOLIX_MANDOC)
    set(MARVOLIX_MAN_HTML ${PROJECT_BINARY_DIR}/marvolix.html)
    add_custom_command(OUTPUT ${MARVOLIX_MAN_HTML}
                       COMMAND ${MARVOLIX_MANDOC} -T html ${MARVOLIX_MANUAL} > ${MARVOLIX_MAN_HTML}
                       DEPENDS doc/marvolix.1)
    add_custom_target(manpage ALL DEPENDS ${MARVOLIX_MAN_HTML})
    install(FILES ${MARVOLIX_MAN_HTML} DESTINATION .)
  else()
    message(WARNING "mandoc not found: the Windows package will hold no manual (apt-get install mandoc)")
  endif()
  set(CPACK_GENERATOR ZIP)
else()
  # Debian wants manual pages and changelogs compressed, without a time
  # stamp in the gzip header so that builds are reproducible; a native
  # package keeps its changelog, in Debian's form, as changelog.gz.
  set(MARVOLIX_MAN_GZ ${PROJECT_BINARY_DIR}/marvolix.1.gz)
  set(MARVOLIX_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/changelog.gz)
  add_custom_command(OUTPUT ${MARVOLIX_MAN_GZ}
                     COMMAND gzip -9nc ${MARVOLIX_MANUAL} > ${MARVOLIX_MAN_GZ}
                     DEPENDS doc/marvolix.1)
  add_custom_command(OUTPUT ${MARVOLIX_CHANGELOG_GZ}
                     COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/CHANGELOG.md
                             -DOUTPUT=${PROJECT_BINARY_DIR}/changelog -DPACKAGE=marvolix
                             "-DMAINTAINER=${MARVOLIX_CONTACT}" -P ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
                     COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/changelog
                     DEPENDS CHANGELOG.md cmake/debian_changelog.cmake
                     VERBATIM)
  add_custom_target(manpage ALL DEPENDS ${MARVOLIX_MAN_GZ} ${MARVOLIX_CHANGELOG_GZ})
  install(FILES ${MARVOLIX_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${MARVOLIX_CHANGELOG_GZ} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES LICENSE RENAME copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME marvolix)
set(CPACK_PACKAGE_VENDOR "The marvolix authors")
set(CPACK_PACKAGE_CONTACT ${MARVOLIX_CONTACT})
set(CPACK_PACKAGE_HOMEPAGE_URL "https://marvolix.example")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Motorola S-record to flat binary image converter")
set(CPACK_PACKAGE_DESCRIPTION "Reads the S1, S2 and S3 records of a Motorola S-record file and writes their
data as one flat binary image for a flash programmer, zero-filling the gaps
between records. Fails loudly, never leaves a partial image behind.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# What the program needs, never written by hand: scripts/release.sh computes
# it with dpkg-shlibdeps against the Debian root it built the program for;
# a build for this machine lets CPack run dpkg-shlibdeps on this machine.
set(MARVOLIX_DEB_DEPENDS "" CACHE STRING "The .deb's Depends, as dpkg-shlibdeps computed it for the program")
if(MARVOLIX_DEB_DEPENDS)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS ${MARVOLIX_DEB_DEPENDS})
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
if(MARVOLIX_DEBIAN_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${MARVOLIX_DEBIAN_ARCH})
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# One .tar.gz per processor, holding bin/ and share/ at its top, to unpack
# under /usr/local.
if(NOT WIN32)
  set(CPACK_SYSTEM_NAME Linux-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
endif()

# CPack's RPM takes neither the description nor the contact by itself, and
# would own the manual directories that the system's filesystem package owns.
set(CPACK_RPM_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Development/Tools")
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${MARVOLIX_CONTACT}")
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
# The licence as RPM marks one (rpm -qL), and the changelog from
# CHANGELOG.md, written when the project is configured.
set(CPACK_RPM_USER_FILELIST "%license /usr/${CMAKE_INSTALL_DOCDIR}/copyright")
set(MARVOLIX_RPM_CHANGELOG ${PROJECT_BINARY_DIR}/rpm-changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md
                                                              ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake)
execute_process(COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/CHANGELOG.md -DOUTPUT=${MARVOLIX_RPM_CHANGELOG}
                        -DPACKAGE=marvolix "-DMAINTAINER=${MARVOLIX_CONTACT}" -DFORMAT=rpm
                        -P ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
                COMMAND_ERROR_IS_FATAL ANY)
set(CPACK_RPM_CHANGELOG_FILE ${MARVOLIX_RPM_CHANGELOG})

include(CPack)
