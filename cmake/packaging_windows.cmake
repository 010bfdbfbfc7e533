# The Windows package, made with CPack (scripts/windows-package):
# velmora-windows-x64.zip, which a user unpacks anywhere. Inside its one
# folder: velmora.exe at the top, the control panel in velmora/ beside it
# (where the program looks for it), the DLLs the program needs when it was
# linked against shared ones, and LEIA-ME.txt, the set-up for Windows users.

install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/LEIA-ME.txt DESTINATION ${CMAKE_INSTALL_BINDIR})

# DLLs of the toolchain or of the dependencies that a build linked shared;
# those of Windows itself are there already and stay out. Read from the
# program's import table at install time (objdump, as the cross toolchain has it).
find_program(VELMORA_PE_OBJDUMP NAMES x86_64-w64-mingw32-objdump objdump)
set(dll_dirs ${CMAKE_FIND_ROOT_PATH})
list(TRANSFORM dll_dirs APPEND /bin)
file(GLOB gcc_runtime_dirs /usr/lib/gcc/x86_64-w64-mingw32/*-posix)
install(CODE "
  set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM windows+pe)
  set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL objdump)
  set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND \"${VELMORA_PE_OBJDUMP}\")
  file(GET_RUNTIME_DEPENDENCIES EXECUTABLES \"$<TARGET_FILE:velmora>\"
    RESOLVED_DEPENDENCIES_VAR dlls UNRESOLVED_DEPENDENCIES_VAR system_dlls
    PRE_INCLUDE_REGEXES \"^lib.*[.]dll$\" \"^zlib.*[.]dll$\" PRE_EXCLUDE_REGEXES \".*\"
    DIRECTORIES ${dll_dirs} ${gcc_runtime_dirs})
  foreach(dll IN LISTS dlls)
    file(INSTALL \"\${dll}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  endforeach()
")

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR Velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME velmora-windows-x64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_COMPONENTS_ALL velmora)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)
