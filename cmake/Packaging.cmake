# Installation and packages: the manual page made by help2man from the built program, the install
# rules, and CPack's Debian package (Linux) and zip (Windows). Every version number comes from
# project().
include(GNUInstallDirs)

set(APPLY_UPDATE_SUMMARY "puts a downloaded application update into place")
set(APPLY_UPDATE_MAINTAINER "apply-update maintainers <maintainers@apply-update.invalid>")
set(APPLY_UPDATE_COPYRIGHT "2026 The apply-update authors")
option(APPLY_UPDATE_REQUIRE_MAN_PAGE "Fail the configuration when the manual page cannot be made"
       OFF)

if(WIN32)
  # The zip holds the program, the user's README and the licence side by side, as Windows users
  # expect: text files named .txt, with CR LF line ends, so that Notepad of any version shows them.
  set(user_docs ${CMAKE_CURRENT_BINARY_DIR}/user-docs)
  configure_file(${PROJECT_SOURCE_DIR}/docs/package/README-windows.txt ${user_docs}/README.txt
                 @ONLY NEWLINE_STYLE CRLF)
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${user_docs}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  install(TARGETS apply-update RUNTIME DESTINATION .)
  install(FILES ${user_docs}/README.txt ${user_docs}/LICENSE.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}-win64")
else()
  # The program works on the folder it lies in, so it must never be run from a folder on PATH:
  # there its update would create folders beside system programs. The package keeps it where it
  # is copied from, /usr/lib/apply-update/, as Debian keeps a package's private programs.
  install(TARGETS apply-update RUNTIME DESTINATION lib/${PROJECT_NAME})
  # The repository's README links to files the package does not ship; the package has its own.
  install(FILES docs/package/README-linux.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME README.md)
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(CPACK_GENERATOR DEB)
endif()

# The manual page: help2man runs the program's --help and --version, so the page says what the
# program says, and adds cmake/apply-update.h2m. A cross build cannot run the program on the build machine.
find_program(APPLY_UPDATE_HELP2MAN help2man)
find_program(APPLY_UPDATE_GZIP gzip)
set(man_skipped "")
if(CMAKE_CROSSCOMPILING)
  set(man_skipped "a cross build cannot run the program it builds")
elseif(NOT APPLY_UPDATE_HELP2MAN OR NOT APPLY_UPDATE_GZIP)
  set(man_skipped "help2man or gzip is not installed (Debian package help2man)")
endif()
if(man_skipped)
  if(APPLY_UPDATE_REQUIRE_MAN_PAGE)
    message(FATAL_ERROR "The manual page cannot be made: ${man_skipped}.")
  endif()
  message(STATUS "Manual page apply-update(1): skipped, ${man_skipped}")
else()
  set(man_page ${CMAKE_CURRENT_BINARY_DIR}/man/apply-update.1)
  # The sections --help has no room for (exit status, environment, files, examples) come from
  # help2man's include file.
  set(man_include ${PROJECT_SOURCE_DIR}/cmake/apply-update.h2m)
  # The usage's short list of exit codes would stand under OPTIONS beside the page's own EXIT
  # STATUS section, which says more: that subsection is left out of the page.
  set(usage_exit_status "^\\.SS \"Exit status:\"$")
  set(drop_usage_exit_status
      "/${usage_exit_status}/,/^\\.S[SH] /{/^\\.S[SH] /!d;/${usage_exit_status}/d;}")
  # gzip -n leaves out the time and name, so the same page gives the same file.
  add_custom_command(
    OUTPUT ${man_page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND ${APPLY_UPDATE_HELP2MAN} --no-info --section=1 "--name=${APPLY_UPDATE_SUMMARY}"
            --include=${man_include} --output=${man_page} $<TARGET_FILE:apply-update>
    COMMAND sed -i -e "${drop_usage_exit_status}" ${man_page}
    COMMAND ${APPLY_UPDATE_GZIP} -9nf ${man_page}
    DEPENDS apply-update ${man_include}
    COMMENT "Making the manual page apply-update(1) with help2man"
    VERBATIM)
  add_custom_target(apply_update_man_page ALL DEPENDS ${man_page}.gz)
  install(FILES ${man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

if(NOT WIN32)
  # Debian keeps the licence of a package in /usr/share/doc/<package>/copyright, in its
  # machine-readable form, and wants a changelog beside it; both are made from what the project
  # already holds, LICENSE and the version.
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
  string(STRIP "${license}" license)
  string(REGEX REPLACE "\n\n" "\n.\n" license "${license}")
  string(REGEX REPLACE "\n" "\n " license "${license}")
  set(debian ${CMAKE_CURRENT_BINARY_DIR}/debian)
  file(WRITE ${debian}/copyright
       "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
       "Upstream-Name: ${PROJECT_NAME}\n"
       "\n"
       "Files: *\n"
       "Copyright: ${APPLY_UPDATE_COPYRIGHT}\n"
       "License: MIT\n"
       " ${license}\n")
  # The date honours SOURCE_DATE_EPOCH, so a reproducible build gives the same changelog.
  string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  file(WRITE ${debian}/changelog
       "${PROJECT_NAME} (${PROJECT_VERSION}) unstable; urgency=medium\n"
       "\n"
       "  * Release ${PROJECT_VERSION}.\n"
       "\n"
       " -- ${APPLY_UPDATE_MAINTAINER}  ${changelog_date}\n")
  if(APPLY_UPDATE_GZIP)
    add_custom_command(
      OUTPUT ${debian}/changelog.gz
      COMMAND ${APPLY_UPDATE_GZIP} -9nkf ${debian}/changelog
      DEPENDS ${debian}/changelog
      VERBATIM)
    add_custom_target(apply_update_changelog ALL DEPENDS ${debian}/changelog.gz)
    install(FILES ${debian}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()
  install(FILES ${debian}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "The apply-update authors")
set(CPACK_PACKAGE_CONTACT "${APPLY_UPDATE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${APPLY_UPDATE_SUMMARY}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${APPLY_UPDATE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# CPack puts the summary on the first line; this is the extended description below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A small console program that a host application starts from its install\n"
    "folder, without arguments, once it has downloaded an update into the folder\n"
    "UpdateDL beside the program. It finds the host's settings file through one\n"
    "registry value (on Linux a file under $XDG_CONFIG_HOME), then moves the\n"
    "update's files into their destination folders in a fixed order, replacing\n"
    "older files safely, and prints one line for each file it moves.\n"
    ".\n"
    "The package keeps the program in /usr/lib/apply-update/, off PATH: copy it\n"
    "into the host's install folder, beside UpdateDL. Run from there with\n"
    "--dry-run FOLDER, it shows what an update of any install would do.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")

include(CPack)
