# cmake -DSOURCE=<vendored tree> -DTREE=<build copy> -DPATCHES=<folder with series> -P patch-tree.cmake
# Makes TREE a fresh copy of SOURCE with every patch named in PATCHES/series applied
# in order; a patch that does not apply exactly fails the build.
file(REMOVE_RECURSE ${TREE})
file(COPY ${SOURCE}/ DESTINATION ${TREE})
file(STRINGS ${PATCHES}/series names)
foreach(name IN LISTS names)
  if(name STREQUAL "" OR name MATCHES "^#")
    continue()
  endif()
  execute_process(
    COMMAND patch -p1 --batch --forward --fuzz=0 --no-backup-if-mismatch -d ${TREE} -i ${PATCHES}/${name}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "patch ${name} does not apply to ${SOURCE}:\n${out}")
  endif()
endforeach()
file(TOUCH ${TREE}/.patched)
