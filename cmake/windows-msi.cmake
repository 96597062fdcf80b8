# Builds the Windows Installer package from a staged folder (cmake -P):
#   cmake -DVERSION=X.Y.Z -DFILE_VERSION=X.Y.Z.W -DSTAGE=FOLDER -DICON=kestovar.ico
#         -DWXS=cmake/kestovar.wxs -DWIXL=wixl -DMSIBUILD=msibuild -DMSIINFO=msiinfo
#         [-DSIGN=scripts/sign-windows.sh] -DOUT=PACKAGE.msi -P cmake/windows-msi.cmake
# wixl makes the package from kestovar.wxs; msibuild then adds what wixl cannot express:
# the PATH entry (Environment table and its two actions), the install location and the size
# that Apps & features shows, an upgrade range that takes the same version in, and the
# programs' file versions (FILE_VERSION: the version block's FILEVERSION). SIGN, when given,
# signs the result.
foreach(var VERSION FILE_VERSION STAGE ICON WXS WIXL MSIBUILD MSIINFO OUT)
    if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "" OR "${${var}}" MATCHES "NOTFOUND$")
        message(FATAL_ERROR "windows-msi: ${var} is not set (wixl and msibuild come with the "
                            "Debian packages wixl and msitools: run scripts/setup.sh)")
    endif()
endforeach()

get_filename_component(out_dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${out_dir})
set(work ${OUT}.build)
file(REMOVE_RECURSE ${work})
# wixl takes its sources relative to the folder it runs in: the staged files and the icon.
file(COPY ${STAGE}/ ${ICON} DESTINATION ${work}/files)
execute_process(COMMAND ${WIXL} -a x64 -D Version=${VERSION} -o ${work}/package.msi ${WXS}
                WORKING_DIRECTORY ${work}/files RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "windows-msi: wixl failed on ${WXS}")
endif()

# Apps & features shows ARPSIZE (kilobytes) as the installed size.
file(GLOB staged ${STAGE}/*)
set(bytes 0)
foreach(file ${staged})
    file(SIZE ${file} size)
    math(EXPR bytes "${bytes} + ${size}")
endforeach()
math(EXPR kilobytes "(${bytes} + 1023) / 1024")

# The package's upgrade code and the properties that must reach the server side of an
# installation started with a user interface: wixl's own (the upgrade's), and the folder.
execute_process(COMMAND ${MSIINFO} export ${work}/package.msi Property
                OUTPUT_VARIABLE properties RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "windows-msi: msiinfo cannot read the Property table")
endif()
string(REGEX MATCH "\nUpgradeCode\t([^\r\n]*)" _ "${properties}")
set(upgrade_code ${CMAKE_MATCH_1})
string(REGEX MATCH "\nSecureCustomProperties\t([^\r\n]*)" _ "${properties}")
string(REPLACE ";" "<semicolon>" secure "${CMAKE_MATCH_1}")
if(upgrade_code STREQUAL "" OR NOT secure MATCHES "WIX_UPGRADE_DETECTED")
    message(FATAL_ERROR "windows-msi: no upgrade code or upgrade property in the package")
endif()

set(queries
    # kestovar-scan.exe on the system PATH while the PathEntry component (feature
    # CommandLineOnPath) is installed: = set on install, - removed on uninstall, * system-wide,
    # [~]; appended to what is there. Standard sequence numbers of the two actions.
    "CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)"
    "INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) VALUES ('KestovarScanOnPath', '=-*PATH', '[~]<semicolon>[INSTALLDIR]', 'PathEntry')"
    "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)"
    "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)"
    # InstallLocation in the uninstall entry: a type 51 action sets ARPINSTALLLOCATION once
    # the folders are resolved (after CostFinalize).
    "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES ('SetInstallLocation', 51, 'ARPINSTALLLOCATION', '[INSTALLDIR]')"
    "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('SetInstallLocation', 1001)"
    "INSERT INTO `Property` (`Property`, `Value`) VALUES ('ARPSIZE', '${kilobytes}')"
    # The upgrade range of wixl's MajorUpgrade ends before this version: a rebuild of the same
    # version (a new product code) would install beside the old one. 513: migrate the
    # features' states, maximum inclusive. The downgrade check (newer than this version,
    # minimum exclusive) stays as wixl wrote it. Attributes is in the table's key, so the row
    # is replaced.
    "DELETE FROM `Upgrade` WHERE `ActionProperty` = 'WIX_UPGRADE_DETECTED'"
    "INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMax`, `Attributes`, `ActionProperty`) VALUES ('${upgrade_code}', '${VERSION}', 513, 'WIX_UPGRADE_DETECTED')"
    "UPDATE `Property` SET `Value` = '${secure}<semicolon>INSTALLDIR<semicolon>PREVIOUSINSTALLDIR' WHERE `Property` = 'SecureCustomProperties'"
    # Versioned files for inventory tools and the installer's file-versioning rules; the
    # language is the version block's (US English).
    "UPDATE `File` SET `Version` = '${FILE_VERSION}', `Language` = '1033' WHERE `File` = 'kestovar.exe'"
    "UPDATE `File` SET `Version` = '${FILE_VERSION}', `Language` = '1033' WHERE `File` = 'kestovar_scan.exe'")
foreach(query ${queries})
    # A semicolon would split the query as a CMake list.
    string(REPLACE "<semicolon>" ";" query "${query}")
    execute_process(COMMAND ${MSIBUILD} ${work}/package.msi -q "${query}" RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "windows-msi: msibuild failed on: ${query}")
    endif()
endforeach()

if(SIGN)
    execute_process(COMMAND bash ${SIGN} ${work}/package.msi RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "windows-msi: signing failed")
    endif()
endif()
file(RENAME ${work}/package.msi ${OUT})
file(REMOVE_RECURSE ${work})
message(STATUS "windows-msi: ${OUT} (${VERSION}, ${kilobytes} KB installed)")
