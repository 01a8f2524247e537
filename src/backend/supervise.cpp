#include "src/backend/supervise.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <optional>

#include "kit/core/byte_tail.h"
#include "kit/core/text.h"
#include "kit/core/url.h"
#include "kit/files.h"
#include "src/app.h"

namespace qel {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

constexpr std::string_view absent = "none";
// Both tokens start with this.
constexpr std::string_view token_stem = "QEL_";
static_assert(ready_token.starts_with(token_stem) && focus_token.starts_with(token_stem));

// Decoding turns invalid bytes into U+FFFD, never into ASCII, so bytes without the tokens'
// common start ask nothing and are passed over undecoded: most output is not ours.
bool may_hold_command(std::string_view bytes) {
  return bytes.find(token_stem) != std::string_view::npos;
}

std::string number_or_absent(const std::optional<int>& value) {
  return value ? std::to_string(*value) : std::string(absent);
}

// The shell's own standard error; a program without one silently drops the text.
void echo(std::string_view text) {
  if (!text.empty()) (void)std::fwrite(text.data(), 1, text.size(), stderr);
}

// What must come between `before` and the stop line so that the stop line starts a line of its
// own: error output need not end with a line feed.
std::string_view line_break_after(std::string_view before) {
  return before.empty() || before.ends_with('\n') ? std::string_view{} : std::string_view{"\n"};
}

}  // namespace

std::vector<OutputCommand> read_output_line(std::string_view bytes) {
  if (!may_hold_command(bytes)) return {};
  const std::string text = kit::core::decode_utf8_lossy(bytes);
  std::vector<OutputCommand> commands;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    if (line.starts_with(ready_token)) {
      const auto address = kit::core::trim_white_space(line.substr(ready_token.size()));
      if (auto url = kit::core::parse_url(address)) {
        commands.emplace_back(NavigateTo{std::string(url->href())});
      }
      continue;
    }
    if (kit::core::trim_white_space(line) == focus_token) commands.emplace_back(BringToFront{});
  }
  return commands;
}

std::string stop_line(const kit::Termination& termination) {
  std::string line(stop_line_prefix);
  line += "code: " + number_or_absent(termination.code);
  line += ", signal: " + number_or_absent(termination.signal);
  line += '\n';
  return line;
}

void write_stop_report(const std::filesystem::path& logs_dir, std::string_view tail,
                       std::string_view line) {
  std::error_code ignored;
  std::filesystem::create_directories(logs_dir, ignored);
  const std::array<std::string_view, 3> report = {tail, line_break_after(tail), line};
  (void)kit::append_to_file(logs_dir / backend_log_name, report);
}

void supervise_backend(const kit::AppHandle& app, kit::ProcessEvents events,
                       const std::filesystem::path& logs_dir) {
  kit::core::ByteTail tail(error_tail_bytes);
  // Error output arrives in pieces that may split a character: decode it as one stream.
  kit::core::Utf8Decoder decoder;
  std::string text;
  // The last byte echoed to standard error, to start the stop line on a line of its own there.
  std::string echoed_end;

  std::optional<std::chrono::steady_clock::time_point> last_focus;
  const auto bring_to_front = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (last_focus && now - *last_focus < focus_interval) return;
    last_focus = now;
    focus_main_window(app);
  };

  const auto on_output = [&](const kit::OutputLines& lines) {
    if (!may_hold_command(lines.bytes())) return;
    // Line by line as the splitter cut them: a ready line ended by a lone CR must not swallow
    // the focus line read with it.
    for (const std::string_view line : lines) {
      for (const auto& command : read_output_line(line)) {
        const auto window = app.get_window(main_window_label);
        if (!window) continue;
        std::visit(Overloaded{[&](const NavigateTo& to) { (void)window->navigate(to.url); },
                              [&](const BringToFront&) { bring_to_front(); }},
                   command);
      }
    }
  };
  const auto echo_text = [&] {
    echo(text);
    if (!text.empty()) echoed_end = text.back();
  };
  const auto on_error_output = [&](const kit::ErrorOutput& piece) {
    text.clear();
    decoder.decode(piece.bytes, text);
    echo_text();
    tail.append(piece.bytes);
  };
  const auto on_termination = [&](const kit::Termination& termination) {
    text.clear();
    decoder.finish(text);
    echo_text();
    const std::string line = stop_line(termination);
    echo(line_break_after(echoed_end));
    echo(line);
    write_stop_report(logs_dir, tail.bytes(), line);
    if (const auto window = app.get_window(main_window_label)) {
      (void)window->navigate(splash_url() + std::string(stopped_fragment));
    }
  };

  while (auto event = events.next()) {
    std::visit(
        Overloaded{on_output, on_error_output, [](const kit::ProcessError&) {}, on_termination},
        *event);
  }
}

}  // namespace qel
