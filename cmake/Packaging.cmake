# Installation and the Debian package.
#
#   cmake --install BUILD --prefix PREFIX   bin/velmora, share/man/man1/velmora.1.gz
#   (cd BUILD && cpack)                      velmora_<version>_<arch>.deb
#
# The version comes from project(); nothing here repeats it.

include(GNUInstallDirs)

install(TARGETS velmora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page gets the version in its footer, and is compressed when gzip
# is at hand (Debian installs manual pages compressed).
set(VELMORA_MAN_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/man/velmora.1)
set(VELMORA_MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/man/velmora.1)
configure_file(${VELMORA_MAN_SOURCE} ${VELMORA_MAN_PAGE} @ONLY)

find_program(VELMORA_GZIP gzip)
if(VELMORA_GZIP)
  add_custom_command(
    OUTPUT ${VELMORA_MAN_PAGE}.gz
    COMMAND ${VELMORA_GZIP} -9 -n -f -k ${VELMORA_MAN_PAGE}
    DEPENDS ${VELMORA_MAN_PAGE} ${VELMORA_MAN_SOURCE}
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_target(velmora_manpage ALL DEPENDS ${VELMORA_MAN_PAGE}.gz)
  install(FILES ${VELMORA_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES ${VELMORA_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
foreach(license LICENSE COPYING)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${license})
    install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/${license}
            DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
    break()
  endif()
endforeach()

# ---- CPack: the Debian package ----------------------------------------------

set(VELMORA_MAINTAINER "Velmora maintainers <velmora@localhost>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_CONTACT "${VELMORA_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "check and pack Squish message bases")
set(CPACK_PACKAGE_DESCRIPTION
    "Velmora checks and packs Squish message bases, the .sqd data file and .sqi
index file that FidoNet-style tossers and mail readers keep for every message
area. It follows each base's frame chain, names the damaged bases and leaves
them alone, and packs the sound ones: only the kept messages are written back
to back, the index is rebuilt to match, and the new data file replaces the old
one by a single rename. Messages can be purged by count and age on the way.
Exit codes and a log of damaged bases make it fit for nightly cron jobs.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELMORA_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The Depends line is computed from the binary by dpkg-shlibdeps (dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")

include(CPack)
