// The parts of child-process creation on Windows that are plain text work, for their tests.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kit::platform {

// One argument quoted so that CommandLineToArgvW (and the C run-time's parser, which follows
// the same documented rules) gives it back unchanged.
[[nodiscard]] std::wstring quote_argument(std::wstring_view argument);

// The command line for `program` (whose name is taken literally up to the closing quote: a
// Windows path holds no quote) followed by the quoted arguments.
[[nodiscard]] std::wstring command_line(std::wstring_view program,
                                        std::span<const std::wstring> arguments);

// An environment block for CreateProcessW with CREATE_UNICODE_ENVIRONMENT: the entries of
// `parent` ("NAME=value" strings) with each override replacing every entry of the same name
// compared without regard to case (a later override of a name wins), sorted by name without
// regard to case as Windows expects, each entry NUL-terminated and the block ended by one more
// NUL.
[[nodiscard]] std::wstring environment_block(
    const std::vector<std::wstring>& parent,
    const std::vector<std::pair<std::wstring, std::wstring>>& overrides);

// `path` in extended-length form ("\\?\C:\..." or "\\?\UNC\server\...") when it is an
// absolute path too long for the classic limit (260 units with the terminator); otherwise
// unchanged.
[[nodiscard]] std::filesystem::path long_path_form(const std::filesystem::path& path);

// Whether `path` names a file without reference to a current folder: a drive path
// ("C:\..."), a UNC path, or either in extended-length form ("\\?\..."), which
// std::filesystem in GCC 12 does not count as absolute.
[[nodiscard]] bool is_full_path(const std::filesystem::path& path);

// The entries of this process's environment.
[[nodiscard]] std::vector<std::wstring> current_environment();

}  // namespace kit::platform
