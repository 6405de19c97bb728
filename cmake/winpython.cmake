# Extension modules for the 64-bit Windows CPython, cross-built with mingw-w64: the
# interpreter's own headers, copied from the root's interpreter, with the Windows
# configuration of cmake/winpython/ beside them in place of the Linux one (Python.h
# includes pyconfig.h by a quoted name, so it would find the one in its own folder
# first), and an import library of python<XY>.dll that dlltool makes from the list of
# the names the modules use (cmake/winpython/python<XY>.def).
set(ZK_WINPY_VERSION 3.14)
string(REPLACE "." "" ZK_WINPY_NODOT ${ZK_WINPY_VERSION})
find_program(ZK_WINPY_HOST python${ZK_WINPY_VERSION} REQUIRED)
find_program(ZK_DLLTOOL ${ZK_MINGW_TRIPLE}-dlltool REQUIRED)
execute_process(
  COMMAND ${ZK_WINPY_HOST} -c "import sysconfig; print(sysconfig.get_config_var('INCLUDEPY'))"
  OUTPUT_VARIABLE ZK_WINPY_HEADERS OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

set(ZK_WINPY_DIR ${CMAKE_BINARY_DIR}/winpython)
set(ZK_WINPY_INCLUDE ${ZK_WINPY_DIR}/include)
# Copied afresh only when the headers come from another interpreter; otherwise the copy
# keeps each header's time, so that a new configuration leaves the modules built.
set(ZK_WINPY_FROM ${ZK_WINPY_DIR}/headers-from.txt)
set(ZK_WINPY_FROM_BEFORE "")
if(EXISTS ${ZK_WINPY_FROM})
  file(READ ${ZK_WINPY_FROM} ZK_WINPY_FROM_BEFORE)
endif()
if(NOT ZK_WINPY_FROM_BEFORE STREQUAL ZK_WINPY_HEADERS)
  file(REMOVE_RECURSE ${ZK_WINPY_INCLUDE})
  file(WRITE ${ZK_WINPY_FROM} "${ZK_WINPY_HEADERS}")
endif()
file(COPY ${ZK_WINPY_HEADERS}/ DESTINATION ${ZK_WINPY_INCLUDE} PATTERN pyconfig.h EXCLUDE)
configure_file(${CMAKE_CURRENT_LIST_DIR}/winpython/pyconfig.h.in ${ZK_WINPY_INCLUDE}/pyconfig.h)

set(ZK_WINPY_DEF ${CMAKE_CURRENT_LIST_DIR}/winpython/python${ZK_WINPY_NODOT}.def)
set(ZK_WINPY_IMPLIB ${ZK_WINPY_DIR}/libpython${ZK_WINPY_NODOT}.a)
add_custom_command(OUTPUT ${ZK_WINPY_IMPLIB}
  COMMAND ${ZK_DLLTOOL} --input-def ${ZK_WINPY_DEF} --dllname python${ZK_WINPY_NODOT}.dll
          --output-lib ${ZK_WINPY_IMPLIB}
  DEPENDS ${ZK_WINPY_DEF}
  COMMENT "Making the import library of python${ZK_WINPY_NODOT}.dll"
  VERBATIM)
add_custom_target(winpython_implib DEPENDS ${ZK_WINPY_IMPLIB})

# The importable tree of the Windows modules: python/<package>/<module>.cp<XY>-win_amd64.pyd.
set(ZK_WIN_PYTHON_TREE ${CMAKE_BINARY_DIR}/python)

# zk_windows_extension(<target> <package> <module> SOURCES <files...>)
function(zk_windows_extension target package module)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  add_library(${target} MODULE ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_include_directories(${target} SYSTEM PRIVATE ${ZK_WINPY_INCLUDE})
  target_link_libraries(${target} PRIVATE ${ZK_WINPY_IMPLIB})
  add_dependencies(${target} winpython_implib)
  string(REPLACE "." "/" package_dir "${package}")
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME ${module} SUFFIX ".cp${ZK_WINPY_NODOT}-win_amd64.pyd"
    LIBRARY_OUTPUT_DIRECTORY ${ZK_WIN_PYTHON_TREE}/${package_dir})
endfunction()
