# The Windows programs' resources: icon, version information and manifest, and Qt's paths.
# kestovar_windows_resources(TARGET RC_FILE MANIFEST) compiles RC_FILE into TARGET; the manifest
# gets the project's version, and the version block (app/version_info.rc) its numbers and
# copyright from this project's one version number.
# kestovar_windows_qt_paths(TARGET) builds the Qt resource cmake/windows-qt.qrc into a program
# that links Qt: its qt.conf (cmake/windows-qt.conf) pins Qt's paths to the program's folder.
set(KESTOVAR_RESOURCE_DIR ${CMAKE_BINARY_DIR}/resources)
set(KESTOVAR_VERSION_QUAD
    "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
configure_file(${PROJECT_SOURCE_DIR}/app/version_info.h.in
               ${KESTOVAR_RESOURCE_DIR}/version_info.h @ONLY)

function(kestovar_windows_resources target rc_file manifest)
    get_filename_component(name ${manifest} NAME_WE)
    # A distinct name, so that the include path never finds the unversioned template instead.
    set(generated ${KESTOVAR_RESOURCE_DIR}/${name}.exe.manifest)
    configure_file(${manifest} ${generated} @ONLY)
    target_sources(${target} PRIVATE ${rc_file})
    target_include_directories(${target} PRIVATE ${KESTOVAR_RESOURCE_DIR}
                               ${PROJECT_SOURCE_DIR}/app ${PROJECT_SOURCE_DIR}/assets)
    set_property(SOURCE ${rc_file} APPEND PROPERTY OBJECT_DEPENDS
                 ${generated} ${KESTOVAR_RESOURCE_DIR}/version_info.h
                 ${PROJECT_SOURCE_DIR}/app/version_info.rc
                 ${PROJECT_SOURCE_DIR}/assets/kestovar.ico)
    # The linker's record of every archive member and object it took in (PROGRAM.exe.map),
    # which the notices test holds against THIRD-PARTY-NOTICES.txt.
    target_link_options(${target} PRIVATE "LINKER:-Map=$<TARGET_FILE:${target}>.map")
endfunction()

function(kestovar_windows_qt_paths target)
    # In the program's own sources, so that its static initializer registers it without a
    # Q_INIT_RESOURCE.
    qt5_add_resources(qt_paths ${PROJECT_SOURCE_DIR}/cmake/windows-qt.qrc)
    target_sources(${target} PRIVATE ${qt_paths})
endfunction()
