# The product's identity as the build needs it (project version, package metadata, desktop entry,
# AppStream metainfo), read from the compiled-in configuration so that config/config.h stays the
# one place where it is written. Each value must be a plain string literal there.
set(qel_config_header "${CMAKE_CURRENT_LIST_DIR}/../config/config.h")
file(READ "${qel_config_header}" qel_config_text)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${qel_config_header}")

# Sets `out` to the string literal of `inline constexpr std::string_view <name> = "...";`.
function(qel_config_value out name)
  if(NOT qel_config_text MATCHES
     "inline constexpr std::string_view ${name} =[ \t\r\n]*\"([^\"\\\\]*)\";")
    message(FATAL_ERROR "config/config.h: no plain string value for '${name}'")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

qel_config_value(QEL_PRODUCT_NAME product_name)
qel_config_value(QEL_VERSION version)
qel_config_value(QEL_IDENTIFIER identifier)
qel_config_value(QEL_MAKER site_name)
qel_config_value(QEL_PUBLIC_SITE public_site)
qel_config_value(QEL_SUPPORT_ADDRESS support_address)
qel_config_value(QEL_PACKAGE_NAME package_name)
qel_config_value(QEL_DESCRIPTION description)

# The description is "<product name>: <phrase>"; desktop files and package synopses want the
# phrase alone, starting with a capital.
string(LENGTH "${QEL_PRODUCT_NAME}: " qel_prefix_length)
string(SUBSTRING "${QEL_DESCRIPTION}" 0 ${qel_prefix_length} qel_prefix)
if(NOT qel_prefix STREQUAL "${QEL_PRODUCT_NAME}: ")
  message(FATAL_ERROR "config/config.h: the description must start with \"${QEL_PRODUCT_NAME}: \"")
endif()
string(SUBSTRING "${QEL_DESCRIPTION}" ${qel_prefix_length} -1 qel_phrase)
string(SUBSTRING "${qel_phrase}" 0 1 qel_first)
string(SUBSTRING "${qel_phrase}" 1 -1 qel_rest)
string(TOUPPER "${qel_first}" qel_first)
set(QEL_SUMMARY "${qel_first}${qel_rest}")

# Windows version blocks and manifests want four numbers: major.minor.patch.0 (pre-release and
# build parts do not fit in them).
if(NOT QEL_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)")
  message(FATAL_ERROR "config/config.h: the version ${QEL_VERSION} is no semantic version")
endif()
set(QEL_VERSION_QUAD "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.0")
set(QEL_VERSION_QUAD_COMMAS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
