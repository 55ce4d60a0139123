# Installation and the Debian package.
#
#   cmake --install BUILD --prefix PREFIX   bin/velmora, share/man/man1/velmora.1.gz,
#                                            share/doc/velmora/{README.md,changelog.gz,copyright},
#                                            share/doc/velmora/docs/{reliability,benchmarks}.md,
#                                            share/doc/velmora/examples/{velmora-nightly,crontab,logrotate},
#                                            lib/systemd/system/velmora@.{service,timer}
#   (cd BUILD && cpack)                      velmora_<version>_<arch>.deb
#
# The version comes from project(); nothing here repeats it, except the
# newest entry of packaging/changelog, which names the release it describes
# (scripts/check-package.sh checks that the two agree).

include(GNUInstallDirs)

set(VELMORA_MAINTAINER "Velmora maintainers <velmora@velmora.invalid>"
    CACHE STRING "Maintainer of the Debian package, also named in its changelog and copyright file")

install(TARGETS velmora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# velmora_install_compressed(SOURCE DESTINATION): installs SOURCE, a file in
# the build folder, into DESTINATION as SOURCE.gz, compressed the way Debian
# wants manual pages and changelogs (gzip -9n: best compression, no name and
# no time stamp, so the same bytes on every build). Without gzip it is
# installed as it is.
find_program(VELMORA_GZIP gzip)
function(velmora_install_compressed source destination)
  if(NOT VELMORA_GZIP)
    install(FILES ${source} DESTINATION ${destination})
    return()
  endif()
  get_filename_component(name ${source} NAME)
  add_custom_command(
    OUTPUT ${source}.gz
    COMMAND ${VELMORA_GZIP} -9 -n -f -k ${source}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  string(MAKE_C_IDENTIFIER ${name} target)
  add_custom_target(velmora_compress_${target} ALL DEPENDS ${source}.gz)
  install(FILES ${source}.gz DESTINATION ${destination})
endfunction()

# The manual page in the source names no version, so that it reads right
# there too (man -l man/velmora.1); the installed one has the version in its
# footer and in what --version prints. A page that no longer holds the text
# to replace stops the configuration, rather than installing a page without
# its version.
set(VELMORA_MAN_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/man/velmora.1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELMORA_MAN_SOURCE})
file(READ ${VELMORA_MAN_SOURCE} velmora_page)
foreach(unversioned IN ITEMS [["Velmora" "User Commands"]] [["velmora \fIversion\fP"]])
  string(FIND "${velmora_page}" "${unversioned}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "man/velmora.1 no longer holds ${unversioned}, where the installed page gets its version")
  endif()
endforeach()
string(REPLACE [["Velmora" "User Commands"]] "\"Velmora ${PROJECT_VERSION}\" \"User Commands\""
       velmora_page "${velmora_page}")
string(REPLACE [["velmora \fIversion\fP"]] "\"velmora ${PROJECT_VERSION}\"" velmora_page "${velmora_page}")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/man/velmora.1 CONTENT "${velmora_page}" @ONLY)
velmora_install_compressed(${CMAKE_CURRENT_BINARY_DIR}/man/velmora.1 ${CMAKE_INSTALL_MANDIR}/man1)

# The documents a Debian package carries: the changelog (changelog.gz, as a
# package without a Debian revision names it) and the copyright file, both
# signed with the maintainer.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog
               ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog @ONLY)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright
               ${CMAKE_CURRENT_BINARY_DIR}/doc/copyright @ONLY)
velmora_install_compressed(${CMAKE_CURRENT_BINARY_DIR}/doc/changelog ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/doc/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The pages the README links for what is guaranteed, how fast it runs, how
# fidoconfig is read and how the tool meets Linux, where its links find
# them.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/docs/reliability.md
              ${CMAKE_CURRENT_SOURCE_DIR}/docs/benchmarks.md
              ${CMAKE_CURRENT_SOURCE_DIR}/docs/fidoconfig.md
              ${CMAKE_CURRENT_SOURCE_DIR}/docs/on-linux.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

# The nightly job: the report script, the crontab lines and the rotation of
# the cron log as examples, and the systemd service and timer, which are
# installed but enabled by no one (velmora@USER.timer names the user that
# owns the bases). Under the prefix
# /usr they land where Debian keeps units, under /usr/local where systemd
# looks for a local administrator's.
install(PROGRAMS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/examples/velmora-nightly
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/examples/crontab
              ${CMAKE_CURRENT_SOURCE_DIR}/packaging/examples/logrotate
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/systemd/velmora@.service
              ${CMAKE_CURRENT_SOURCE_DIR}/packaging/systemd/velmora@.timer
        DESTINATION lib/systemd/system)

# ---- CPack: the Debian package ----------------------------------------------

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
to back into a new data file, a new index is built to match, and once both are
flushed to disk they replace the old files by two renames. A pack cut short
by a crash is finished by the next run, and programs that open or lock a base
wait while it is packed. Messages can be purged by count and
age on the way. The bases come from file names, a squish.cfg or areas.bbs
list, or the tossers' fidoconfig. Exit codes and a log of damaged bases suit
nightly jobs; a systemd timer (velmora@USER.timer, not enabled) and cron
examples are included.")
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
