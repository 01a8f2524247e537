# The WebView2 SDK for the Windows build: its C/C++ header and WebView2Loader.dll, from the
# official NuGet package Microsoft.Web.WebView2 at one pinned version. The .NET SDK restores it
# into the build tree at configure time (a throw-away project with one package reference);
# QEL_WEBVIEW2_SDK may name a folder holding the unpacked package instead. Nothing of it is
# committed.
set(QEL_WEBVIEW2_VERSION "1.0.3719.77" CACHE STRING "Version of the Microsoft.Web.WebView2 package")
set(QEL_WEBVIEW2_SDK "" CACHE PATH
    "An unpacked Microsoft.Web.WebView2 package (build/native/...); empty restores it")

if(QEL_WEBVIEW2_SDK)
  set(qel_webview2_root "${QEL_WEBVIEW2_SDK}")
else()
  set(qel_restore_dir "${CMAKE_BINARY_DIR}/webview2-restore")
  string(TOLOWER "${QEL_WEBVIEW2_VERSION}" qel_webview2_version_lower)
  set(qel_webview2_root
      "${qel_restore_dir}/packages/microsoft.web.webview2/${qel_webview2_version_lower}")
  if(NOT EXISTS "${qel_webview2_root}/build/native/include/WebView2.h")
    find_program(QEL_DOTNET dotnet REQUIRED)
    file(MAKE_DIRECTORY "${qel_restore_dir}")
    file(WRITE "${qel_restore_dir}/restore.csproj" "<Project Sdk=\"Microsoft.NET.Sdk\">
  <PropertyGroup><TargetFramework>netstandard2.0</TargetFramework></PropertyGroup>
  <ItemGroup>
    <PackageReference Include=\"Microsoft.Web.WebView2\" Version=\"[${QEL_WEBVIEW2_VERSION}]\" />
  </ItemGroup>
</Project>
")
    message(STATUS "Restoring Microsoft.Web.WebView2 ${QEL_WEBVIEW2_VERSION} with ${QEL_DOTNET}")
    execute_process(
      COMMAND "${CMAKE_COMMAND}" -E env DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
              DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 "${QEL_DOTNET}" restore "${qel_restore_dir}/restore.csproj"
              --packages "${qel_restore_dir}/packages" --nologo
      WORKING_DIRECTORY "${qel_restore_dir}"
      RESULT_VARIABLE qel_restore_result
      OUTPUT_VARIABLE qel_restore_output
      ERROR_VARIABLE qel_restore_output)
    if(NOT qel_restore_result EQUAL 0)
      message(FATAL_ERROR "Restoring the WebView2 SDK failed:\n${qel_restore_output}")
    endif()
  endif()
endif()

set(QEL_WEBVIEW2_INCLUDE "${qel_webview2_root}/build/native/include")
set(QEL_WEBVIEW2_LOADER "${qel_webview2_root}/build/native/x64/WebView2Loader.dll")
foreach(required IN ITEMS "${QEL_WEBVIEW2_INCLUDE}/WebView2.h" "${QEL_WEBVIEW2_LOADER}")
  if(NOT EXISTS "${required}")
    message(FATAL_ERROR "The WebView2 SDK lacks ${required}")
  endif()
endforeach()

# The header includes "EventToken.h", which MinGW-w64 spells eventtoken.h: a one-line header of
# ours under the header's spelling points at it on a case-sensitive file system.
set(qel_webview2_shim "${CMAKE_BINARY_DIR}/webview2-shim")
file(WRITE "${qel_webview2_shim}/EventToken.h.new"
     "// Generated: WebView2.h asks for this spelling; MinGW-w64 ships eventtoken.h.\n#pragma once\n#include <eventtoken.h>\n")
file(COPY_FILE "${qel_webview2_shim}/EventToken.h.new" "${qel_webview2_shim}/EventToken.h"
     ONLY_IF_DIFFERENT)

# The SDK's header, as a system header (its MSVC pragmas and style are not ours to warn about).
add_library(qel_webview2 INTERFACE)
target_include_directories(qel_webview2 SYSTEM INTERFACE "${qel_webview2_shim}"
                                                         "${QEL_WEBVIEW2_INCLUDE}")
