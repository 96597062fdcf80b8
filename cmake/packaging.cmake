# A Debian package of what `cmake --install` installs: cpack -G DEB in the build folder.
# Its dependencies come from dpkg-shlibdeps, run over the binaries.

# Debian wants compressed manual pages and changelogs, without timestamps in the gzip header.
find_program(GZIP_PROGRAM gzip REQUIRED)
function(kestovar_gzip source output)
    add_custom_command(OUTPUT ${output}
        COMMAND ${GZIP_PROGRAM} -9 -n -c ${source} > ${output}
        DEPENDS ${source} VERBATIM)
endfunction()

set(KESTOVAR_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestovar)
set(KESTOVAR_GZ_DIR ${CMAKE_BINARY_DIR}/gz)
file(MAKE_DIRECTORY ${KESTOVAR_GZ_DIR})
kestovar_gzip(${PROJECT_SOURCE_DIR}/app/kestovar.1 ${KESTOVAR_GZ_DIR}/kestovar.1.gz)
kestovar_gzip(${PROJECT_SOURCE_DIR}/cli/kestovar-scan.1 ${KESTOVAR_GZ_DIR}/kestovar-scan.1.gz)
kestovar_gzip(${PROJECT_SOURCE_DIR}/cmake/debian-changelog ${KESTOVAR_GZ_DIR}/changelog.gz)
add_custom_target(kestovar_compressed_docs ALL DEPENDS
    ${KESTOVAR_GZ_DIR}/kestovar.1.gz ${KESTOVAR_GZ_DIR}/kestovar-scan.1.gz
    ${KESTOVAR_GZ_DIR}/changelog.gz)

install(FILES ${KESTOVAR_GZ_DIR}/kestovar.1.gz ${KESTOVAR_GZ_DIR}/kestovar-scan.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${KESTOVAR_GZ_DIR}/changelog.gz DESTINATION ${KESTOVAR_DOC_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian-copyright DESTINATION ${KESTOVAR_DOC_DIR}
        RENAME copyright)

# The desktop entry, the icon in the hicolor theme and the AppStream metainfo share one id.
set(KESTOVAR_APP_ID org.kestovar.Kestovar)
install(FILES ${PROJECT_SOURCE_DIR}/assets/${KESTOVAR_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/assets/${KESTOVAR_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo)
install(FILES ${PROJECT_SOURCE_DIR}/assets/kestovar-icon.svg
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps
        RENAME ${KESTOVAR_APP_ID}.svg)
install(FILES ${PROJECT_SOURCE_DIR}/assets/${KESTOVAR_APP_ID}-256.png
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/256x256/apps
        RENAME ${KESTOVAR_APP_ID}.png)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestovar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "The Kestovar developers <maintainers@kestovar.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Kestovar developers <maintainers@kestovar.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "find files and folders whose full path is too long
Long paths break copies, backup tools, sync clients and archivers. Kestovar
lists every file and folder beneath the drives or folders you name whose full
path is longer than a number of characters you choose, each with its length,
and saves the list as a text report or as a Word document.
.
The kestovar-scan command does the same scan on the command line, for file
servers, nightly jobs and continuous integration, and saves CSV as well.")
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
