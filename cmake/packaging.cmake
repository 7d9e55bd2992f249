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

# Manual pages, compressed as Debian keeps them.
set(KORVFW_MAN_PAGES korvfw.8 korvfw-sim.1 korvimg.1 korvfw.cfg.5)
find_program(KORVFW_GZIP gzip)
set(man_outputs)
foreach(page ${KORVFW_MAN_PAGES})
    string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${page})
    set(source ${PROJECT_SOURCE_DIR}/docs/man/${page})
    if(KORVFW_GZIP)
        set(out ${CMAKE_BINARY_DIR}/man/${page}.gz)
        add_custom_command(OUTPUT ${out}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
            COMMAND ${KORVFW_GZIP} -9 -n -c ${source} > ${out}
            DEPENDS ${source} VERBATIM)
        list(APPEND man_outputs ${out})
    else()
        set(out ${source})
    endif()
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
            COMPONENT ${KORVFW_MAIN_COMPONENT})
endforeach()
add_custom_target(korvfw-man ALL DEPENDS ${man_outputs})

# The guide: README.md and docs/ with the example bench and the line script.
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT ${KORVFW_MAIN_COMPONENT})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
        COMPONENT ${KORVFW_MAIN_COMPONENT}
        FILES_MATCHING PATTERN "*.md" PATTERN "man" EXCLUDE)
# The example bench's own files and the line script, named one by one: a
# scratch copy or a run's output left in examples/ is not installed.
install(FILES examples/bench/README.md examples/bench/machine.json examples/bench/fw.bin
              examples/bench/korvfw.cfg examples/bench/flash-4-0-0.bin
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/bench COMPONENT ${KORVFW_MAIN_COMPONENT})
install(FILES examples/line-update.sh DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        COMPONENT ${KORVFW_MAIN_COMPONENT})

set(CPACK_PACKAGE_NAME korvfw)
set(CPACK_PACKAGE_VENDOR "korvfw")
set(CPACK_PACKAGE_CONTACT "korvfw maintainers <korvfw@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${KORVFW_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends is taken from the programs' shared libraries (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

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
