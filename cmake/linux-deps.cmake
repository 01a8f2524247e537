# The Linux program's own ICU: the common library built from Debian's source package by
# build-linux-deps.sh, once per machine, and linked statically, so that the package depends on no
# versioned libicuNN. The result is kept outside the build tree, under the user's cache folder,
# in a folder named after what went into it (source version, compiler, recipe), so every later
# build tree finds it ready.
if(DEFINED ENV{XDG_CACHE_HOME} AND IS_ABSOLUTE "$ENV{XDG_CACHE_HOME}")
  set(qel_cache_root "$ENV{XDG_CACHE_HOME}")
else()
  set(qel_cache_root "$ENV{HOME}/.cache")
endif()

set(qel_recipe "${CMAKE_CURRENT_LIST_DIR}/build-linux-deps.sh")
file(SHA256 "${qel_recipe}" qel_recipe_hash)
execute_process(COMMAND "${CMAKE_CXX_COMPILER}" --version OUTPUT_VARIABLE qel_compiler_version
                COMMAND_ERROR_IS_FATAL ANY)
string(SHA256 qel_deps_key "${QEL_ICU_SOURCE_VERSION};${qel_recipe_hash};${qel_compiler_version}")
string(SUBSTRING "${qel_deps_key}" 0 16 qel_deps_key)
# A folder made by the recipe before may be given instead (-DQEL_LINUX_DEPS=...).
set(QEL_LINUX_DEPS "${qel_cache_root}/qel-ai/linux-deps/${qel_deps_key}" CACHE PATH
    "ICU built for the Linux program by cmake/build-linux-deps.sh")

if(NOT EXISTS "${QEL_LINUX_DEPS}/lib/libqel-icuuc.a")
  file(MAKE_DIRECTORY "${qel_cache_root}/qel-ai/linux-deps")
  # Two build trees configured at once build it once.
  file(LOCK "${QEL_LINUX_DEPS}.lock" GUARD FILE TIMEOUT 3600)
  if(NOT EXISTS "${QEL_LINUX_DEPS}/lib/libqel-icuuc.a")
    message(STATUS "Building ICU for Linux into ${QEL_LINUX_DEPS} (a few minutes, once)")
    execute_process(COMMAND "${qel_recipe}" "${QEL_LINUX_DEPS}" "${QEL_ICU_SOURCE_VERSION}"
                    RESULT_VARIABLE qel_deps_result)
    if(NOT qel_deps_result EQUAL 0)
      message(FATAL_ERROR "Building ICU for Linux failed")
    endif()
  endif()
  file(LOCK "${QEL_LINUX_DEPS}.lock" RELEASE)
endif()

add_library(qel_icu_uc INTERFACE)
target_include_directories(qel_icu_uc SYSTEM INTERFACE "${QEL_LINUX_DEPS}/include")
target_compile_definitions(qel_icu_uc INTERFACE U_STATIC_IMPLEMENTATION)
target_link_libraries(qel_icu_uc INTERFACE "${QEL_LINUX_DEPS}/lib/libqel-icuuc.a"
                                           "${QEL_LINUX_DEPS}/lib/libqel-icudata.a")
# WebKitGTK brings the system's ICU into the same process under the same symbol names: none of
# this copy may enter the program's dynamic symbol table, where the system's library would bind
# to it.
target_link_options(qel_icu_uc INTERFACE "LINKER:--exclude-libs,libqel-icuuc.a:libqel-icudata.a")
