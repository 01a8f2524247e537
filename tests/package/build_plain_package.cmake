# Builds the Debian package from a plain, optimised build of the product alone (no tests, no
# sanitizers) in TREE, for the package tests of a sanitized test tree.
# Usage: cmake -DSOURCE=<source folder> -DTREE=<build folder> -DCOMPRESSION=<gzip|xz|zstd>
#              -P build_plain_package.cmake
foreach(variable IN ITEMS SOURCE TREE COMPRESSION)
  if(NOT ${variable})
    message(FATAL_ERROR "build_plain_package: ${variable} is not set")
  endif()
endforeach()
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${TREE}" -G Ninja -DCMAKE_BUILD_TYPE=Release
          -DQEL_BUILD_TESTS=OFF -DQEL_SANITIZE=OFF "-DQEL_DEB_COMPRESSION=${COMPRESSION}"
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${TREE}" --target deb --parallel 2
                COMMAND_ERROR_IS_FATAL ANY)
