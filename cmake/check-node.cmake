# Fails unless the Node.js executable NODE exists and is version VERSION; then writes STAMP.
# The version is the one NODE reports, or, where NODE cannot run here (a cross build), the one
# its npm package's manifest MANIFEST records.
# Usage: cmake -DNODE=... -DVERSION=... -DSTAMP=... [-DMANIFEST=...] -P check-node.cmake
if(NOT EXISTS "${NODE}")
  message(FATAL_ERROR "npm ci left no Node.js executable at ${NODE}")
endif()
if(MANIFEST)
  file(READ "${MANIFEST}" manifest_text)
  string(JSON version ERROR_VARIABLE json_error GET "${manifest_text}" version)
  set(status 0)
  if(json_error)
    set(status "${json_error}")
  endif()
  set(reported "v${version}")
else()
  execute_process(COMMAND "${NODE}" --version OUTPUT_VARIABLE reported RESULT_VARIABLE status
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(NOT status EQUAL 0 OR NOT reported STREQUAL "v${VERSION}")
  message(FATAL_ERROR "${NODE} is '${reported}' (status ${status}), expected v${VERSION}")
endif()
file(WRITE "${STAMP}" "${reported}\n")
