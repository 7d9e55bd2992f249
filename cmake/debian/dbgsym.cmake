# SPDX-License-Identifier: Apache-2.0
# Run by CPack after it made the packages (CPACK_POST_BUILD_SCRIPTS): puts the
# finishing touches on each -dbgsym package that CPack's debug-info split
# leaves unfinished, as debhelper would make it:
# - md5sums names each file by its path in the package (CPack writes the
#   path of its own staging folder);
# - the .debug files are data, mode 0644;
# - /usr/share/doc/PACKAGE-dbgsym is a link to the doc folder of the package
#   it depends on, which holds the copyright and the changelog.
find_program(DPKG_DEB dpkg-deb REQUIRED)
foreach(package_file IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package_file MATCHES "\\.ddeb$")
        continue()
    endif()
    set(root "${package_file}.tree")
    file(REMOVE_RECURSE "${root}")
    execute_process(COMMAND ${DPKG_DEB} -R "${package_file}" "${root}" COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND ${DPKG_DEB} -f "${package_file}" Package Depends
                    OUTPUT_VARIABLE fields COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCH "Package: ([^\n]+)" _ "${fields}")
    set(package "${CMAKE_MATCH_1}")
    string(REGEX MATCH "Depends: ([^ \n(]+)" _ "${fields}")
    set(main_package "${CMAKE_MATCH_1}")

    file(GLOB_RECURSE debug_files LIST_DIRECTORIES false RELATIVE "${root}" "${root}/usr/*")
    list(SORT debug_files)
    set(md5sums "")
    foreach(relative IN LISTS debug_files)
        file(CHMOD "${root}/${relative}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
        file(MD5 "${root}/${relative}" sum)
        string(APPEND md5sums "${sum}  ${relative}\n")
    endforeach()
    file(WRITE "${root}/DEBIAN/md5sums" "${md5sums}")

    file(MAKE_DIRECTORY "${root}/usr/share/doc")
    file(CREATE_LINK "${main_package}" "${root}/usr/share/doc/${package}" SYMBOLIC)

    execute_process(COMMAND ${DPKG_DEB} --root-owner-group -Zxz -b "${root}" "${package_file}"
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE "${root}")
endforeach()
