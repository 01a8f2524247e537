# The Windows build's third-party libraries: Brotli and ICU built for MinGW-w64 from Debian's
# source packages by build-windows-deps.sh, once per machine. The result is kept outside the
# build tree, under the user's cache folder, in a folder named after what went into it (source
# versions, compiler, recipe), so every later build tree finds it ready.
set(QEL_BROTLI_SOURCE_VERSION "1.0.9-2" CACHE STRING "Debian source version of brotli")

if(DEFINED ENV{XDG_CACHE_HOME} AND IS_ABSOLUTE "$ENV{XDG_CACHE_HOME}")
  set(qel_cache_root "$ENV{XDG_CACHE_HOME}")
else()
  set(qel_cache_root "$ENV{HOME}/.cache")
endif()

set(qel_recipe "${CMAKE_CURRENT_LIST_DIR}/build-windows-deps.sh")
file(SHA256 "${qel_recipe}" qel_recipe_hash)
execute_process(COMMAND "${CMAKE_CXX_COMPILER}" --version OUTPUT_VARIABLE qel_compiler_version
                COMMAND_ERROR_IS_FATAL ANY)
string(SHA256 qel_deps_key "${QEL_BROTLI_SOURCE_VERSION};${QEL_ICU_SOURCE_VERSION};${qel_recipe_hash};${qel_compiler_version}")
string(SUBSTRING "${qel_deps_key}" 0 16 qel_deps_key)
# A folder made by the recipe before may be given instead (-DQEL_WINDOWS_DEPS=...).
set(QEL_WINDOWS_DEPS "${qel_cache_root}/qel-ai/windows-deps/${qel_deps_key}" CACHE PATH
    "Brotli and ICU built for Windows by cmake/build-windows-deps.sh")

if(NOT EXISTS "${QEL_WINDOWS_DEPS}/lib/libsicuuc.a")
  file(MAKE_DIRECTORY "${qel_cache_root}/qel-ai/windows-deps")
  # Two build trees configured at once build it once.
  file(LOCK "${QEL_WINDOWS_DEPS}.lock" GUARD FILE TIMEOUT 3600)
  if(NOT EXISTS "${QEL_WINDOWS_DEPS}/lib/libsicuuc.a")
    message(STATUS "Building Brotli and ICU for Windows into ${QEL_WINDOWS_DEPS} (about 10 minutes, once)")
    execute_process(
      COMMAND "${qel_recipe}" "${QEL_WINDOWS_DEPS}" "${QEL_BROTLI_SOURCE_VERSION}"
              "${QEL_ICU_SOURCE_VERSION}"
      RESULT_VARIABLE qel_deps_result)
    if(NOT qel_deps_result EQUAL 0)
      message(FATAL_ERROR "Building the Windows third-party libraries failed")
    endif()
  endif()
  file(LOCK "${QEL_WINDOWS_DEPS}.lock" RELEASE)
endif()

add_library(qel_brotli_dec INTERFACE)
target_include_directories(qel_brotli_dec SYSTEM INTERFACE "${QEL_WINDOWS_DEPS}/include")
target_link_libraries(qel_brotli_dec INTERFACE "${QEL_WINDOWS_DEPS}/lib/libbrotlidec.a"
                                               "${QEL_WINDOWS_DEPS}/lib/libbrotlicommon.a")
add_library(qel_brotli_enc INTERFACE)
target_include_directories(qel_brotli_enc SYSTEM INTERFACE "${QEL_WINDOWS_DEPS}/include")
target_link_libraries(qel_brotli_enc INTERFACE "${QEL_WINDOWS_DEPS}/lib/libbrotlienc.a"
                                               "${QEL_WINDOWS_DEPS}/lib/libbrotlicommon.a")
add_library(qel_icu_uc INTERFACE)
target_include_directories(qel_icu_uc SYSTEM INTERFACE "${QEL_WINDOWS_DEPS}/include")
# The static libraries are named with an "s"; users must know they are static.
target_compile_definitions(qel_icu_uc INTERFACE U_STATIC_IMPLEMENTATION)
target_link_libraries(qel_icu_uc INTERFACE "${QEL_WINDOWS_DEPS}/lib/libsicuuc.a"
                                           "${QEL_WINDOWS_DEPS}/lib/libsicudt.a")
