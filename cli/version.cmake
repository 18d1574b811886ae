# Writes OUT, the definition of cli::projectVersion(), from the git commit of SRC (or VERSION
# when SRC is no checkout). The file is rewritten only when the text changes, so an unchanged
# tree does not relink the tools.
execute_process(COMMAND git -C ${SRC} rev-parse --short=12 HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE failed ERROR_QUIET)
if(failed OR commit STREQUAL "")
  set(text "${VERSION}")
else()
  execute_process(COMMAND git -C ${SRC} status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(text "${commit}")
  if(NOT changes STREQUAL "")
    string(APPEND text "-modified")
  endif()
endif()
set(content "// Written by cli/version.cmake at build time.\n#include \"cli/version.h\"\n\nstd::string_view cli::projectVersion() { return \"${text}\"; }\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUT} "${content}")
endif()
