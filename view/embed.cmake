# Writes a text file into a C++ source as one raw string, so the pages need no files at run time.
# IN, OUT: the files; NAME, NAMESPACE: the constant's name and namespace (by default the viewer
# page's, kPageTemplate in fels::view::detail).
if(NOT DEFINED NAME)
  set(NAME kPageTemplate)
endif()
if(NOT DEFINED NAMESPACE)
  set(NAMESPACE fels::view::detail)
endif()
get_filename_component(source ${IN} NAME)
file(READ ${IN} CONTENT)
file(WRITE ${OUT} "// Generated from ${source} by embed.cmake; do not edit.\n"
                  "namespace ${NAMESPACE} {\n"
                  "extern const char ${NAME}[];\n"
                  "const char ${NAME}[] = R\"FELSPAGE(${CONTENT})FELSPAGE\";\n"
                  "}  // namespace ${NAMESPACE}\n")
