# Build tools that only some targets need (npm for the pinned Node.js, makensis for the Windows
# installer): configuring goes on without them, and the step that needs one fails and says why.

# Sets `out` to the command that runs `program` (found into the cache variable `variable`) or,
# where the machine lacks it, to one that fails.
function(qel_optional_program out variable program purpose package)
  find_program(${variable} ${program})
  if(${variable})
    set(${out} "${${variable}}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_COMMAND}" -E false PARENT_SCOPE)
    message(STATUS "${program} not found: ${purpose} (scripts/deps installs ${package})")
  endif()
endfunction()
