# SPDX-License-Identifier: Apache-2.0
# Install rules and the Debian package.
#
#   cmake --install build [--prefix DIR]    programs, manual pages and the guide
#   (cd build && cpack -G DEB)              korvfw_VERSION_ARCH.deb
#
# The package "korvfw" holds korvfw, korvfw-sim, korvimg, the manual pages and
# the guide; they need only the C and C++ runtime that every Debian system has.
# The rehearsal programs (korvfw-pcifs and scripts/rehearse), where they were
# built, go into their own package "korvfw-rehearse", because korvfw-pcifs
# needs libfuse3 at run time and korvfw itself must not.

set(KORVFW_MAIN_COMPONENT korvfw)
set(KORVFW_REHEARSE_COMPONENT rehearse)

foreach(program korvfw korvfw-sim korvimg)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
                COMPONENT ${KORVFW_MAIN_COMPONENT})
    endif()
endforeach()

# korvfw.efi, where gnu-efi built it, for a station's USB stick (docs/uefi.md).
if(TARGET korvfw_efi)
    install(FILES ${CMAKE_BINARY_DIR}/korvfw.efi DESTINATION lib/korvfw
            COMPONENT ${KORVFW_MAIN_COMPONENT})
endif()

set(KORVFW_COMPONENTS ${KORVFW_MAIN_COMPONENT})
if(TARGET korvfw-pcifs)
    install(TARGETS korvfw-pcifs RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
            COMPONENT ${KORVFW_REHEARSE_COMPONENT})
    if(EXISTS ${PROJECT_SOURCE_DIR}/scripts/rehearse)
        install(PROGRAMS scripts/rehearse DESTINATION ${CMAKE_INSTALL_BINDIR}
                RENAME korvfw-rehearse COMPONENT ${KORVFW_REHEARSE_COMPONENT})
    endif()
    list(APPEND KORVFW_COMPONENTS ${KORVFW_REHEARSE_COMPONENT})
endif()

# The Maintainer of both packages and the signer of their changelog. The
# default is a placeholder that Debian's checks accept; a distributor sets
# their own: -DKORVFW_MAINTAINER="Name <address>".
set(KORVFW_MAINTAINER "korvfw maintainers <korvfw@example.org>"
    CACHE STRING "Maintainer of the Debian packages: Name <address>")

# Files compressed as Debian keeps them (gzip -9n, reproducible); without gzip
# they are installed as they are.
find_program(KORVFW_GZIP gzip)
set(korvfw_gzipped)
function(korvfw_gzip source out_var)
    get_filename_component(name ${source} NAME)
    if(KORVFW_GZIP)
        set(out ${CMAKE_BINARY_DIR}/gz/${name}.gz)
        add_custom_command(OUTPUT ${out}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gz
            COMMAND ${KORVFW_GZIP} -9 -n -c ${source} > ${out}
            DEPENDS ${source} VERBATIM)
        set(korvfw_gzipped ${korvfw_gzipped} ${out} PARENT_SCOPE)
        set(${out_var} ${out} PARENT_SCOPE)
    else()
        set(${out_var} ${source} PARENT_SCOPE)
    endif()
endfunction()

# Manual pages.
set(KORVFW_MAN_PAGES korvfw.8 korvfw-sim.1 korvimg.1 korvfw.cfg.5)
set(KORVFW_REHEARSE_MAN_PAGES korvfw-pcifs.8 korvfw-rehearse.8)
foreach(page ${KORVFW_MAN_PAGES} ${KORVFW_REHEARSE_MAN_PAGES})
    list(FIND KORVFW_REHEARSE_MAN_PAGES ${page} rehearse_page)
    if(rehearse_page GREATER -1 AND NOT TARGET korvfw-pcifs)
        continue()
    endif()
    set(component ${KORVFW_MAIN_COMPONENT})
    if(rehearse_page GREATER -1)
        set(component ${KORVFW_REHEARSE_COMPONENT})
    endif()
    string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${page})
    korvfw_gzip(${PROJECT_SOURCE_DIR}/docs/man/${page} out)
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()

# Each package's copyright (machine-readable, Apache-2.0) and changelog, in
# its own /usr/share/doc/PACKAGE. The version has no Debian revision: the
# packages are native, so the changelog is changelog.gz.
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
               ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
korvfw_gzip(${CMAKE_BINARY_DIR}/debian/changelog changelog_gz)
foreach(component ${KORVFW_COMPONENTS})
    if(component STREQUAL KORVFW_MAIN_COMPONENT)
        set(doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/korvfw)
    else()
        set(doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/korvfw-rehearse)
    endif()
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${changelog_gz}
            DESTINATION ${doc} COMPONENT ${component})
endforeach()
add_custom_target(korvfw-man ALL DEPENDS ${korvfw_gzipped})

# The guide: README.md and docs/ with the example bench and the line script.
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT ${KORVFW_MAIN_COMPONENT})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
        COMPONENT ${KORVFW_MAIN_COMPONENT}
        FILES_MATCHING PATTERN "*.md" PATTERN "*.schema.json" PATTERN "man" EXCLUDE)
# The example bench's own files and the line script, named one by one: a
# scratch copy or a run's output left in examples/ is not installed.
install(FILES examples/bench/README.md examples/bench/machine.json examples/bench/fw.bin
              examples/bench/korvfw.cfg examples/bench/flash-4-0-0.bin
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/bench COMPONENT ${KORVFW_MAIN_COMPONENT})
# The line script runs as installed; it takes its decisions from the rollout's
# filter plugin beside it, so the Ansible example is installed there too.
install(PROGRAMS examples/line-update.sh DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        COMPONENT ${KORVFW_MAIN_COMPONENT})
install(FILES examples/ansible/rollout.yml examples/ansible/inventory.ini
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/ansible COMPONENT ${KORVFW_MAIN_COMPONENT})
install(FILES examples/ansible/filter_plugins/korvfw.py
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/ansible/filter_plugins
        COMPONENT ${KORVFW_MAIN_COMPONENT})

set(CPACK_PACKAGE_NAME korvfw)
set(CPACK_PACKAGE_VENDOR "korvfw")
set(CPACK_PACKAGE_CONTACT "${KORVFW_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORVFW_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${KORVFW_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends is taken from the programs' shared libraries (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs are stripped in the packages. A build with debug information
# (RelWithDebInfo, Debug) puts their symbols into a -dbgsym package each
# (korvfw-dbgsym_VERSION_ARCH.ddeb), found by build ID; the debug-info split
# does the stripping (CPACK_STRIP_FILES would strip before the symbols are
# kept). A build without (Release, MinSizeRel) has no symbols to keep: CPack
# strips and makes no -dbgsym package, which would hold empty debug files.
string(TOUPPER "${CMAKE_BUILD_TYPE}" korvfw_build_type)
if(" ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${korvfw_build_type}} " MATCHES " -g[0-9]* ")
    set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
    set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/dbgsym.cmake)
else()
    set(CPACK_STRIP_FILES ON)
endif()

set(CPACK_DEBIAN_KORVFW_PACKAGE_NAME korvfw)
set(CPACK_COMPONENT_KORVFW_DESCRIPTION
    "Updates, checks and reads the SPI flash firmware of Korvel USB host controllers
on Linux (korvfw), runs the same tool against simulated machines (korvfw-sim)
and inspects firmware image files (korvimg).")

set(CPACK_DEBIAN_REHEARSE_PACKAGE_NAME korvfw-rehearse)
set(CPACK_DEBIAN_REHEARSE_PACKAGE_DEPENDS "korvfw (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_REHEARSE_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_REHEARSE_DESCRIPTION
    "Rehearses korvfw's hardware backend against simulated controllers served
through a FUSE file tree (korvfw-pcifs); needs FUSE 3.")

include(CPack)
