# The WebView2 SDK for the Windows build: its C/C++ header and WebView2Loader.dll, from the
# official NuGet package Microsoft.Web.WebView2 at one pinned version (restore-webview2.cmake),
# restored into the build tree at configure time; or from a folder holding the unpacked package
# that QEL_WEBVIEW2_SDK names. Nothing of it is committed.
set(QEL_WEBVIEW2_VERSION "" CACHE STRING
    "Version of the Microsoft.Web.WebView2 package; empty for the pinned one")
set(QEL_WEBVIEW2_SDK "" CACHE PATH
    "An unpacked Microsoft.Web.WebView2 package (build/native/...); empty restores it")

set(qel_webview2_dest "${CMAKE_BINARY_DIR}/webview2-sdk")
if(QEL_WEBVIEW2_SDK)
  set(qel_shim_only ON)
else()
  set(qel_shim_only OFF)
endif()
execute_process(
  COMMAND "${CMAKE_COMMAND}" "-DDEST=${qel_webview2_dest}" "-DVERSION=${QEL_WEBVIEW2_VERSION}"
          "-DSHIM_ONLY=${qel_shim_only}" -P "${CMAKE_CURRENT_LIST_DIR}/restore-webview2.cmake"
  RESULT_VARIABLE qel_restore_result)
if(NOT qel_restore_result EQUAL 0)
  message(FATAL_ERROR "The WebView2 SDK is not available")
endif()
if(QEL_WEBVIEW2_SDK)
  set(qel_webview2_root "${QEL_WEBVIEW2_SDK}")
else()
  file(READ "${qel_webview2_dest}/package-root.txt" qel_webview2_root)
endif()

set(QEL_WEBVIEW2_INCLUDE "${qel_webview2_root}/build/native/include")
set(QEL_WEBVIEW2_LOADER "${qel_webview2_root}/build/native/x64/WebView2Loader.dll")
set(QEL_WEBVIEW2_LOADER_LICENSE "${qel_webview2_root}/LICENSE.txt")
foreach(required IN ITEMS "${QEL_WEBVIEW2_INCLUDE}/WebView2.h" "${QEL_WEBVIEW2_LOADER}"
                          "${QEL_WEBVIEW2_LOADER_LICENSE}")
  if(NOT EXISTS "${required}")
    message(FATAL_ERROR "The WebView2 SDK lacks ${required}")
  endif()
endforeach()

# The SDK's header, as a system header (its MSVC pragmas and style are not ours to warn about).
add_library(qel_webview2 INTERFACE)
target_include_directories(qel_webview2 SYSTEM INTERFACE "${qel_webview2_dest}/shim"
                                                         "${QEL_WEBVIEW2_INCLUDE}")
