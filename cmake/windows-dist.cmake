# dist/kestovar-VERSION-windows-x64.zip: the programs, stripped of symbols, and the
# window icon beside them.
set(KESTOVAR_DIST_ZIP
    ${PROJECT_SOURCE_DIR}/dist/kestovar-${PROJECT_VERSION}-windows-x64.zip)
set(KESTOVAR_DIST_STAGE ${CMAKE_BINARY_DIR}/dist-stage)
set(KESTOVAR_DIST_FILES kestovar.exe app_window_icon_1-256x256.ico)
set(KESTOVAR_DIST_COPY
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:kestovar> ${KESTOVAR_DIST_STAGE}/
    COMMAND ${CMAKE_STRIP} --strip-all ${KESTOVAR_DIST_STAGE}/kestovar.exe
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/assets/app_window_icon_1-256x256.ico
            ${KESTOVAR_DIST_STAGE}/)
set(KESTOVAR_DIST_DEPENDS kestovar)
if(TARGET kestovar-scan)
    list(APPEND KESTOVAR_DIST_FILES kestovar-scan.exe)
    list(APPEND KESTOVAR_DIST_COPY
         COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:kestovar-scan> ${KESTOVAR_DIST_STAGE}/
         COMMAND ${CMAKE_STRIP} --strip-all ${KESTOVAR_DIST_STAGE}/kestovar-scan.exe)
    list(APPEND KESTOVAR_DIST_DEPENDS kestovar-scan)
endif()
file(MAKE_DIRECTORY ${KESTOVAR_DIST_STAGE})
# Only the listed files are packed, whatever else the stage folder holds.
add_custom_target(dist
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_SOURCE_DIR}/dist
    ${KESTOVAR_DIST_COPY}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${KESTOVAR_DIST_ZIP}
    COMMAND ${CMAKE_COMMAND} -E tar cf ${KESTOVAR_DIST_ZIP} --format=zip ${KESTOVAR_DIST_FILES}
    WORKING_DIRECTORY ${KESTOVAR_DIST_STAGE}
    DEPENDS ${KESTOVAR_DIST_DEPENDS}
    COMMENT "Packing ${KESTOVAR_DIST_ZIP}"
    VERBATIM)
