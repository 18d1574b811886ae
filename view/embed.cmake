# Writes page.html into a C++ source as one raw string, so the pages need no files at run time.
file(READ ${IN} CONTENT)
file(WRITE ${OUT} "// Generated from page.html by embed.cmake; do not edit.\n"
                  "namespace fels::view::detail {\n"
                  "extern const char kPageTemplate[];\n"
                  "const char kPageTemplate[] = R\"FELSPAGE(${CONTENT})FELSPAGE\";\n"
                  "}  // namespace fels::view::detail\n")
