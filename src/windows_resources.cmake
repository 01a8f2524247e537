# The Windows program's resources: icon group, version block and manifest, made from
# icons/icon.ico and the one configuration (config/config.h), so that names and version are
# written down once.
# The values come from cmake/product.cmake, which reads them from config/config.h.
set(QEL_RC_PRODUCT "${QEL_PRODUCT_NAME}")
set(QEL_RC_VERSION "${QEL_VERSION}")
set(QEL_RC_COMPANY "${QEL_MAKER}")
set(QEL_RC_IDENTIFIER "${QEL_IDENTIFIER}")

set(QEL_RC_VERSION_COMMAS "${QEL_VERSION_QUAD_COMMAS}")
set(QEL_RC_VERSION_DOTS "${QEL_VERSION_QUAD}")

set(QEL_RC_ICON "${PROJECT_SOURCE_DIR}/icons/icon.ico")
set(QEL_RC_MANIFEST "${CMAKE_CURRENT_BINARY_DIR}/qel-ai.manifest")
configure_file("${PROJECT_SOURCE_DIR}/packaging/windows/qel-ai.manifest.in" "${QEL_RC_MANIFEST}"
               @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/packaging/windows/qel-ai.rc.in"
               "${CMAKE_CURRENT_BINARY_DIR}/qel-ai.rc" @ONLY)
set_source_files_properties("${CMAKE_CURRENT_BINARY_DIR}/qel-ai.rc" PROPERTIES
                            OBJECT_DEPENDS "${QEL_RC_ICON};${QEL_RC_MANIFEST}")
target_sources(qel-ai PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/qel-ai.rc")
# A GUI program: no console window of its own.
set_target_properties(qel-ai PROPERTIES WIN32_EXECUTABLE TRUE)
