# Fails unless the Node.js executable NODE exists and reports version VERSION; then writes STAMP.
# Usage: cmake -DNODE=... -DVERSION=... -DSTAMP=... -P check-node.cmake
if(NOT EXISTS "${NODE}")
  message(FATAL_ERROR "npm ci left no Node.js executable at ${NODE}")
endif()
execute_process(COMMAND "${NODE}" --version OUTPUT_VARIABLE reported RESULT_VARIABLE status
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0 OR NOT reported STREQUAL "v${VERSION}")
  message(FATAL_ERROR "${NODE} reports '${reported}' (status ${status}), expected v${VERSION}")
endif()
file(WRITE "${STAMP}" "${reported}\n")
