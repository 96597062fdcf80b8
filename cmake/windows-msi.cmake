# Builds the Windows Installer package from a staged folder (cmake -P):
#   cmake -DVERSION=X.Y.Z -DSTAGE=FOLDER -DICON=kestovar.ico -DWXS=cmake/kestovar.wxs
#         -DWIXL=wixl -DMSIBUILD=msibuild [-DSIGN=scripts/sign-windows.sh] -DOUT=PACKAGE.msi
#         -P cmake/windows-msi.cmake
# wixl makes the package from kestovar.wxs; msibuild then adds what wixl cannot express:
# the PATH entry (Environment table and its two actions), the install location and the size
# that Apps & features shows. SIGN, when given, signs the result.
foreach(var VERSION STAGE ICON WXS WIXL MSIBUILD OUT)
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
    "INSERT INTO `Property` (`Property`, `Value`) VALUES ('ARPSIZE', '${kilobytes}')")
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
