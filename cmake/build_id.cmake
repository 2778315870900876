# Writes OUT as a C string literal holding this checkout's build identity (scripts/image-tag: the
# release, commits since it, the commit and a hash of any uncommitted change), or VERSION where
# that cannot be told (no git, no bash). Run at every build; the file is rewritten only when the
# identity changed, so an unchanged tree recompiles nothing.
execute_process(COMMAND "${ROOT}/scripts/image-tag" OUTPUT_VARIABLE id
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result ERROR_QUIET)
if(NOT result EQUAL 0 OR NOT id MATCHES "^[0-9A-Za-z._-]+$")
  set(id "${VERSION}")
endif()
set(text "\"${id}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
