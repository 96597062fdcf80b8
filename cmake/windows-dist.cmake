# The Windows distribution, built by the dist target:
#   dist/kestovar-VERSION-windows-x64.zip  one top folder: the programs, stripped of symbols,
#                                          the window icon, a README for Windows users, the
#                                          licence and the third-party notices;
#   dist/kestovar-VERSION-x64.msi          the same files as a Windows Installer package
#                                          (cmake/kestovar.wxs, cmake/windows-msi.cmake).
# The programs and the package are signed by scripts/sign-windows.sh when a certificate is
# given through the environment (see there).
set(KESTOVAR_DIST_NAME kestovar-${PROJECT_VERSION}-windows-x64)
set(KESTOVAR_DIST_DIR ${PROJECT_SOURCE_DIR}/dist)
set(KESTOVAR_DIST_ZIP ${KESTOVAR_DIST_DIR}/${KESTOVAR_DIST_NAME}.zip)
set(KESTOVAR_DIST_MSI ${KESTOVAR_DIST_DIR}/kestovar-${PROJECT_VERSION}-x64.msi)
set(KESTOVAR_DIST_STAGE ${CMAKE_BINARY_DIR}/dist-stage)
set(KESTOVAR_DIST_TOP ${KESTOVAR_DIST_STAGE}/${KESTOVAR_DIST_NAME})
file(MAKE_DIRECTORY ${KESTOVAR_DIST_STAGE})
find_program(KESTOVAR_WIXL wixl)
find_program(KESTOVAR_MSIBUILD msibuild)
find_program(KESTOVAR_MSIINFO msiinfo)

# The notices: the Debian source packages' copyright files that scripts/build-windows.sh keeps
# beside the built libraries (KESTOVAR_NOTICE_DIRS), else those of this machine's Debian
# packages built from the same sources.
set(KESTOVAR_NOTICE_DIRS "" CACHE STRING "Folders holding SOURCE_PACKAGE.copyright and .version")
function(kestovar_notice source_package binary_package out_text out_version)
    foreach(dir ${KESTOVAR_NOTICE_DIRS})
        if(EXISTS ${dir}/${source_package}.copyright)
            file(READ ${dir}/${source_package}.copyright text)
            file(STRINGS ${dir}/${source_package}.version version LIMIT_COUNT 1)
            set(${out_text} "${text}" PARENT_SCOPE)
            set(${out_version} "${version}" PARENT_SCOPE)
            return()
        endif()
    endforeach()
    set(copyright /usr/share/doc/${binary_package}/copyright)
    if(NOT EXISTS ${copyright})
        message(FATAL_ERROR "No copyright file for ${source_package}: neither in "
                            "KESTOVAR_NOTICE_DIRS nor ${copyright}")
    endif()
    file(READ ${copyright} text)
    execute_process(COMMAND dpkg-query -W -f=\${source:Version} ${binary_package}
                    OUTPUT_VARIABLE version)
    set(${out_text} "${text}" PARENT_SCOPE)
    set(${out_version} "${version}" PARENT_SCOPE)
endfunction()

# kestovar_write_crlf(OUT TEXT): Windows text files, with CR LF line ends.
function(kestovar_write_crlf out text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${out}.tmp "${text}")
    file(COPY_FILE ${out}.tmp ${out} ONLY_IF_DIFFERENT)
    file(REMOVE ${out}.tmp)
endfunction()

kestovar_notice(qtbase-opensource-src libqt5core5a qt_copyright KESTOVAR_QT_DEBIAN_VERSION)
kestovar_notice(zlib zlib1g zlib_copyright KESTOVAR_ZLIB_DEBIAN_VERSION)
# The toolchain's own static parts, as this machine's Debian packages built them: winpthreads
# and the C runtime's startup code and libraries (mingw-w64), libgcc and libstdc++ (GCC).
kestovar_notice(mingw-w64 mingw-w64-x86-64-dev mingw_copyright KESTOVAR_MINGW_DEBIAN_VERSION)
kestovar_notice(gcc-mingw-w64 g++-mingw-w64-x86-64-posix gcc_copyright
                KESTOVAR_GCC_DEBIAN_VERSION)
execute_process(COMMAND dpkg-query -W -f=\${Version} g++-mingw-w64-x86-64-posix
                OUTPUT_VARIABLE KESTOVAR_GCC_VERSION)
string(REGEX REPLACE "^([0-9]+(\\.[0-9]+)*).*" "\\1" KESTOVAR_GCC_VERSION
       "${KESTOVAR_GCC_VERSION}")
string(REGEX REPLACE "^([0-9]+:)?([0-9]+(\\.[0-9]+)*).*" "\\2" KESTOVAR_MINGW_VERSION
       "${KESTOVAR_MINGW_DEBIAN_VERSION}")
set(KESTOVAR_QT_VERSION ${Qt5Core_VERSION})
string(REGEX REPLACE "^([0-9]+:)?([0-9]+(\\.[0-9]+)*).*" "\\2" KESTOVAR_ZLIB_VERSION
       "${KESTOVAR_ZLIB_DEBIAN_VERSION}")

set(KESTOVAR_TEXTS ${CMAKE_BINARY_DIR}/dist-texts)
configure_file(${PROJECT_SOURCE_DIR}/cmake/windows-readme.txt ${KESTOVAR_TEXTS}/README.in @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/windows-notices.txt ${KESTOVAR_TEXTS}/NOTICES.in
               @ONLY)
file(READ ${KESTOVAR_TEXTS}/README.in readme)
file(READ ${KESTOVAR_TEXTS}/NOTICES.in notices)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
file(READ /usr/share/common-licenses/LGPL-3 lgpl)
file(READ /usr/share/common-licenses/GPL-3 gpl)
set(rule "------------------------------------------------------------------------------")
string(APPEND notices
    "${rule}\nQt: Debian's copyright file for qtbase-opensource-src "
    "${KESTOVAR_QT_DEBIAN_VERSION}\n${rule}\n\n${qt_copyright}\n\n"
    "${rule}\nzlib: Debian's copyright file for zlib ${KESTOVAR_ZLIB_DEBIAN_VERSION}\n${rule}\n\n"
    "${zlib_copyright}\n\n"
    "${rule}\nmingw-w64 (winpthreads and the C runtime): Debian's copyright file for mingw-w64 "
    "${KESTOVAR_MINGW_DEBIAN_VERSION}\n${rule}\n\n${mingw_copyright}\n\n"
    "${rule}\nGCC (libgcc and libstdc++): Debian's copyright file for gcc-mingw-w64 "
    "${KESTOVAR_GCC_DEBIAN_VERSION}\n${rule}\n\n${gcc_copyright}\n")
kestovar_write_crlf(${KESTOVAR_TEXTS}/README.txt "${readme}")
kestovar_write_crlf(${KESTOVAR_TEXTS}/LICENSE.txt "${licence}")
kestovar_write_crlf(${KESTOVAR_TEXTS}/THIRD-PARTY-NOTICES.txt "${notices}")
kestovar_write_crlf(${KESTOVAR_TEXTS}/LGPL-3.0.txt "${lgpl}")
kestovar_write_crlf(${KESTOVAR_TEXTS}/GPL-3.0.txt "${gpl}")

set(KESTOVAR_DIST_TEXTS README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt LGPL-3.0.txt GPL-3.0.txt)
set(KESTOVAR_DIST_FILES kestovar.exe kestovar-scan.exe app_window_icon_1-256x256.ico
    kestovar-scan.schema.json ${KESTOVAR_DIST_TEXTS})
set(copy_texts)
foreach(text ${KESTOVAR_DIST_TEXTS})
    list(APPEND copy_texts COMMAND ${CMAKE_COMMAND} -E copy ${KESTOVAR_TEXTS}/${text}
         ${KESTOVAR_DIST_TOP}/)
endforeach()
set(zip_members)
foreach(file ${KESTOVAR_DIST_FILES})
    list(APPEND zip_members ${KESTOVAR_DIST_NAME}/${file})
endforeach()

# The programs are staged, stripped and signed once; the zip and the package take the same
# bytes. Only the listed files are packed, whatever else the stage folder holds.
add_custom_target(dist
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${KESTOVAR_DIST_TOP}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTOVAR_DIST_TOP} ${KESTOVAR_DIST_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:kestovar> $<TARGET_FILE:kestovar-scan>
            ${PROJECT_SOURCE_DIR}/assets/app_window_icon_1-256x256.ico
            ${PROJECT_SOURCE_DIR}/share/kestovar-scan.schema.json ${KESTOVAR_DIST_TOP}/
    COMMAND ${CMAKE_STRIP} --strip-all ${KESTOVAR_DIST_TOP}/kestovar.exe
            ${KESTOVAR_DIST_TOP}/kestovar-scan.exe
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/sign-windows.sh ${KESTOVAR_DIST_TOP}/kestovar.exe
            ${KESTOVAR_DIST_TOP}/kestovar-scan.exe
    ${copy_texts}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${KESTOVAR_DIST_ZIP}
    COMMAND ${CMAKE_COMMAND} -E tar cf ${KESTOVAR_DIST_ZIP} --format=zip ${zip_members}
    COMMAND ${CMAKE_COMMAND} -DVERSION=${PROJECT_VERSION} -DFILE_VERSION=${KESTOVAR_VERSION_QUAD}
            -DSTAGE=${KESTOVAR_DIST_TOP} -DICON=${PROJECT_SOURCE_DIR}/assets/kestovar.ico
            -DWXS=${PROJECT_SOURCE_DIR}/cmake/kestovar.wxs -DWIXL=${KESTOVAR_WIXL}
            -DMSIBUILD=${KESTOVAR_MSIBUILD} -DMSIINFO=${KESTOVAR_MSIINFO} -DSIGN=${PROJECT_SOURCE_DIR}/scripts/sign-windows.sh
            -DOUT=${KESTOVAR_DIST_MSI} -P ${PROJECT_SOURCE_DIR}/cmake/windows-msi.cmake
    WORKING_DIRECTORY ${KESTOVAR_DIST_STAGE}
    DEPENDS kestovar kestovar-scan
    COMMENT "Packing ${KESTOVAR_DIST_ZIP} and ${KESTOVAR_DIST_MSI}"
    VERBATIM)

if(KESTOVAR_TESTS)
    # The package installed over a lower version, replaced by a same-version rebuild, refusing a
    # downgrade, keeping a custom folder, run and removed under Wine (after `dist`).
    add_test(NAME windows_installer
             COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/windows/windows_installer.py
                     ${KESTOVAR_DIST_MSI} ${KESTOVAR_DIST_TOP} ${CMAKE_COMMAND}
                     ${PROJECT_SOURCE_DIR}/cmake/windows-msi.cmake
                     ${PROJECT_SOURCE_DIR}/cmake/kestovar.wxs
                     ${PROJECT_SOURCE_DIR}/assets/kestovar.ico ${KESTOVAR_WIXL}
                     ${KESTOVAR_MSIBUILD} ${KESTOVAR_MSIINFO})
    set_tests_properties(windows_installer PROPERTIES TIMEOUT 600)

    # Qt's paths pinned to the program's folder: nothing under the build's Qt prefix is read.
    add_test(NAME windows_qt_paths
             COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/windows/windows_qt_paths.py
                     $<TARGET_FILE:kestovar> $<TARGET_FILE:kestovar-scan>
                     ${PROJECT_SOURCE_DIR}/assets/app_window_icon_1-256x256.ico)
    set_tests_properties(windows_qt_paths PROPERTIES TIMEOUT 600)

    # Every part the linker put into the programs (their maps) is credited in the notices.
    get_filename_component(qt_prefix ${Qt5Core_DIR}/../../.. ABSOLUTE)
    get_filename_component(deps_prefix ${libzip_DIR}/../../.. ABSOLUTE)
    add_test(NAME windows_notices
             COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/windows/windows_notices_test.py
                     ${KESTOVAR_TEXTS}/THIRD-PARTY-NOTICES.txt ${qt_prefix} ${deps_prefix}
                     $<TARGET_FILE:kestovar>.map $<TARGET_FILE:kestovar-scan>.map)
endif()
