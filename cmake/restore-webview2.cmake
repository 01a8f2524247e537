# Restores the WebView2 SDK: the official NuGet package Microsoft.Web.WebView2 at the pinned
# version, through the .NET SDK (a throw-away project with one package reference), into DEST.
# Beside it goes the one-line header that MinGW-w64 needs: WebView2.h includes "EventToken.h",
# which MinGW-w64 spells eventtoken.h, and file names are case-sensitive here.
#
# Script mode: cmake -DDEST=<folder> [-DVERSION=<version>] [-DSHIM_ONLY=ON] -P restore-webview2.cmake
# Afterwards: the package in DEST/packages/microsoft.web.webview2/<version> (build/native/include
# and build/native/x64), its path in DEST/package-root.txt, and DEST/shim. A package restored
# before is kept. SHIM_ONLY writes only the shim (for a package given ready-made).
set(pinned_version "1.0.3719.77")
if(NOT DEST)
  message(FATAL_ERROR "restore-webview2: DEST is not set")
endif()
if(NOT VERSION)
  set(VERSION "${pinned_version}")
endif()
string(TOLOWER "${VERSION}" version_folder)
set(package "${DEST}/packages/microsoft.web.webview2/${version_folder}")

if(NOT SHIM_ONLY AND NOT EXISTS "${package}/build/native/include/WebView2.h")
  find_program(DOTNET dotnet)
  if(NOT DOTNET)
    message(FATAL_ERROR "restore-webview2: the .NET SDK (dotnet) is needed to restore the SDK")
  endif()
  file(MAKE_DIRECTORY "${DEST}")
  file(WRITE "${DEST}/restore.csproj" "<Project Sdk=\"Microsoft.NET.Sdk\">
  <PropertyGroup><TargetFramework>netstandard2.0</TargetFramework></PropertyGroup>
  <ItemGroup>
    <PackageReference Include=\"Microsoft.Web.WebView2\" Version=\"[${VERSION}]\" />
  </ItemGroup>
</Project>
")
  message(STATUS "Restoring Microsoft.Web.WebView2 ${VERSION}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
            DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 "${DOTNET}" restore "${DEST}/restore.csproj"
            --packages "${DEST}/packages" --nologo
    WORKING_DIRECTORY "${DEST}"
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(NOT result EQUAL 0 OR NOT EXISTS "${package}/build/native/include/WebView2.h")
    message(FATAL_ERROR "restore-webview2: restoring the WebView2 SDK failed:\n${output}")
  endif()
endif()
if(NOT SHIM_ONLY)
  file(WRITE "${DEST}/package-root.txt" "${package}")
endif()

file(WRITE "${DEST}/shim/EventToken.h.new"
     "// Generated: WebView2.h asks for this spelling; MinGW-w64 ships eventtoken.h.\n#pragma once\n#include <eventtoken.h>\n")
file(COPY_FILE "${DEST}/shim/EventToken.h.new" "${DEST}/shim/EventToken.h" ONLY_IF_DIFFERENT)
file(REMOVE "${DEST}/shim/EventToken.h.new")
