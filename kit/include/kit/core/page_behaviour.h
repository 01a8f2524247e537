// How the product's page may behave in its window: as an application, not as a browser tab.
//
// One table for both systems. Each platform folder maps it onto its engine (WebKitGTK's signals
// and settings, WebView2's settings and events) and decides nothing here of its own:
// - history: Back and Forward never lead to or away from a page the shell serves itself (the
//   splash, the crash page); the page's own history among its pages works;
// - keys: no browser command is built in; the keys of reload, print, find, save, source, caret
//   browsing, back/forward and the developer tools reach the page as ordinary key events, and
//   editing keys in fields keep working;
// - zoom: Ctrl with plus, minus or 0 and Ctrl with the wheel, in fixed steps, kept across starts;
// - context menu: editing items in a field and spelling suggestions, copy on a selection, copy
//   link address on a link; nothing else; a page that handles `contextmenu` keeps its own menu;
// - the rest as data that the platforms read: permissions, script dialogs, beforeunload, print,
//   fullscreen, storage, failed loads and hung pages.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kit::core {

// --- History ----------------------------------------------------------------------------------

// Where the shell serves its own pages (scheme and host, as kit::asset_origin() gives them).
struct ShellOrigin {
  std::string_view scheme;
  std::string_view host;
};

// True when `url` is a page the shell serves itself.
[[nodiscard]] bool is_shell_page(std::string_view url, ShellOrigin shell);

// Whether a history navigation (Back, Forward, the page's history.go) from `from` to `to` may
// run. Only the shell moves the window onto or off its own pages: the backend's page replaces
// the splash, and the stopped page replaces the backend's, never to be stepped back over. An
// address that does not parse counts as the shell's.
[[nodiscard]] bool history_step_allowed(std::string_view from, std::string_view to,
                                        ShellOrigin shell);

// Gestures that navigate history in a browser: off (the pinch zoom stays, see below).
inline constexpr bool swipe_navigates = false;
// The pointer's back and forward buttons: withheld from the engine; the page still gets their
// mouse events.
inline constexpr bool pointer_history_buttons_navigate = false;

// --- Keys -------------------------------------------------------------------------------------

// Modifier keys, as a set of bits.
enum Modifiers : std::uint8_t {
  no_modifier = 0,
  ctrl = 1U << 0U,
  shift = 1U << 1U,
  alt = 1U << 2U,
};

// The keys the table names that are not characters. A platform reports every other key as
// `character` with the character it types without Shift (lower-case letters, "=", "-", "0").
enum class Key : std::uint8_t {
  character,
  f3,
  f5,
  f7,
  f12,
  left,
  right,
  home,
  keypad_add,
  keypad_subtract,
  keypad_0,
  browser_back,
  browser_forward,
  browser_refresh,
  browser_home,
  other,
};

struct KeyChord {
  Key key = Key::other;
  char32_t character = 0;  // for Key::character
  std::uint8_t modifiers = no_modifier;
};

// What the window does with a key press.
enum class KeyUse : std::uint8_t {
  engine,     // the engine's own handling: typing, editing keys in fields, scrolling, Tab
  page_only,  // a browser command: the page gets the key event, the engine's command never runs
  zoom_in,    // the shell zooms; the page does not get the key
  zoom_out,
  zoom_reset,
};

[[nodiscard]] KeyUse key_use(KeyChord chord);

// The browser commands that are withheld, by chord: the page gets these keys, nothing else does.
struct BrowserChord {
  KeyChord chord;
  std::string_view command;  // what a browser would do
};
inline constexpr auto browser_chords = std::to_array<BrowserChord>({
    {{Key::f5}, "reload"},
    {{Key::f5, 0, ctrl}, "reload"},
    {{Key::f5, 0, shift}, "reload"},
    {{Key::character, U'r', ctrl}, "reload"},
    {{Key::character, U'r', ctrl | shift}, "reload"},
    {{Key::browser_refresh}, "reload"},
    {{Key::character, U'p', ctrl}, "print"},
    {{Key::character, U'p', ctrl | shift}, "print"},
    {{Key::character, U'f', ctrl}, "find"},
    {{Key::f3}, "find"},
    {{Key::f3, 0, shift}, "find"},
    {{Key::character, U'g', ctrl}, "find"},
    {{Key::character, U'g', ctrl | shift}, "find"},
    {{Key::character, U's', ctrl}, "save"},
    {{Key::character, U'u', ctrl}, "view source"},
    {{Key::f7}, "caret browsing"},
    {{Key::left, 0, alt}, "back"},
    {{Key::browser_back}, "back"},
    {{Key::right, 0, alt}, "forward"},
    {{Key::browser_forward}, "forward"},
    {{Key::home, 0, alt}, "home"},
    {{Key::browser_home}, "home"},
    {{Key::f12}, "developer tools"},
    {{Key::character, U'i', ctrl | shift}, "developer tools"},
    {{Key::character, U'j', ctrl | shift}, "developer tools"},
    {{Key::character, U'c', ctrl | shift}, "developer tools"},
    {{Key::character, U'd', ctrl | shift}, "toolkit inspector"},
});

// --- Zoom -------------------------------------------------------------------------------------

// The page's zoom, in percent of its natural size: the steps that the keys and the wheel move
// through, as browsers offer them (at least half the size, at most three times).
inline constexpr std::array<int, 13> zoom_steps = {50,  67,  75,  80,  90,  100, 110,
                                                   125, 150, 175, 200, 250, 300};
inline constexpr int zoom_default = 100;
// Pinching on a touchpad or a touch screen zooms, where the system has it.
inline constexpr bool pinch_zooms = true;

// The step after `percent` for `use` (zoom_in, zoom_out or zoom_reset); a level between steps
// goes to the nearest step in that direction, and the ends stay where they are.
[[nodiscard]] int next_zoom(int percent, KeyUse use);

// Ctrl with the wheel: the wheel's vertical movement, in notches (a notch is 1.0; touchpads
// report fractions), turned into zoom steps: up (negative) zooms in. Fractions add up within one
// direction; turning back starts afresh.
class WheelZoom {
 public:
  [[nodiscard]] std::optional<KeyUse> scrolled(double notches);

 private:
  double pending_ = 0.0;
};

// The level is kept in the web view's profile folder (below), in a file of its own: the percent
// as decimal digits and a line end.
inline constexpr std::string_view zoom_file_name = "zoom";
// More than this is not a level this program wrote.
inline constexpr std::size_t max_zoom_file_bytes = 8;
[[nodiscard]] std::string zoom_file_text(int percent);
// The level a file's text holds: a step written by zoom_file_text, else nothing.
[[nodiscard]] std::optional<int> read_zoom_file_text(std::string_view text);

// --- Context menu -----------------------------------------------------------------------------

// The kinds of item an engine's context menu offers.
enum class MenuItem : std::uint8_t {
  cut,
  copy,
  paste,
  paste_as_plain_text,
  delete_selection,
  select_all,
  spelling_guess,
  copy_link_address,
  // everything else the engines offer
  back,
  forward,
  stop,
  reload,
  open_link,
  open_link_in_new_window,
  download_link,
  copy_link_text,
  open_image_in_new_window,
  download_image,
  copy_image,
  copy_image_address,
  open_media_in_new_window,
  download_media,
  copy_media_address,
  media_controls,
  ignore_spelling,
  learn_spelling,
  spelling_options,
  writing_direction,
  unicode_control_characters,
  insert_emoji,
  input_methods,
  font,
  save_page,
  print,
  view_source,
  inspect,
  share,
  search_the_web,
  other,
};

// True for the items the menu keeps: in a text field cut, copy, paste, delete and select all,
// and the engine's spelling suggestions; copy on a selection; copy link address on a link.
[[nodiscard]] bool menu_keeps(MenuItem item);
// A page that handles `contextmenu` (and cancels it) shows its own menu: the engine's stays shut.
inline constexpr bool page_menu_first = true;
// A menu left with no item is not shown at all.
inline constexpr bool empty_menu_shown = false;

// --- The rest, as data ------------------------------------------------------------------------

// What a page may ask the system for. Each kind is asked about once, with a native question
// titled with the product's name; the answer is kept in the profile folder by kind (not by
// origin or port, which change with every start) and reused. Writing to the clipboard from a
// user's action needs no question.
enum class PermissionKind : std::uint8_t {
  notifications,
  geolocation,
  camera,
  microphone,
  clipboard_read,
  other,  // any other request the engine asks the window about, each by its own name
};
struct PermissionRules {
  bool asked_once_per_kind = true;
  bool clipboard_write_on_gesture_asks = false;
  bool granted_notifications_show_on_desktop = true;
  std::string_view answers_file_name = "permissions";
};

// alert, confirm and prompt: native dialogs, modal to the window, titled with the product's name
// and never naming an address. The backend's lines keep taking effect while one is open (at the
// latest when it closes).
struct ScriptDialogRules {
  bool native = true;
  bool names_address = false;
  bool holds_backend_lines = false;
};

// Closing the window runs the page's beforeunload; when the page asks, a native question decides.
// A signal, a logout or a second close request while it is open ends without asking.
struct LeaveRules {
  bool runs_beforeunload = true;
  // How long a close waits for the page's beforeunload to answer before the window goes anyway
  // (a page whose script hangs must not keep it open); a question shown meanwhile waits for the
  // user however long.
  std::chrono::milliseconds answer_limit{3000};
  std::string_view leave_button = "Leave";
  std::string_view stay_button = "Stay";
  std::string_view detail = "Changes you made may not be saved.";
};
// The question's text: "Leave <product>?".
[[nodiscard]] std::string leave_question(std::string_view product_name);

// window.print(): the system's print dialog for the page after a user's action; nothing without
// one; neither holds up the backend's lines.
struct PrintRules {
  bool needs_user_action = true;
  bool system_dialog = true;
};

// A page element that goes fullscreen fills the monitor; Escape leaves.
struct FullscreenRules {
  bool fills_monitor = true;
  bool escape_leaves = true;
};

// Cookies persist, and the web view's profile (cookies, storage, cache) lives in a folder of its
// own, apart from the backend's data.
struct StorageRules {
  bool persistent_cookies = true;
  std::string_view profile_folder_name = "webview";
};

// A navigation of the window to a loopback page that fails at the network level is tried again
// after each of these delays (about 2 s in all); then the stopped page shows. Never a blank
// window or the engine's error page.
inline constexpr std::array<std::chrono::milliseconds, 4> load_retry_delays = {
    std::chrono::milliseconds{200}, std::chrono::milliseconds{400}, std::chrono::milliseconds{600},
    std::chrono::milliseconds{800}};

// A page whose process has not answered for this long is offered a way out: a native question
// titled with the product's name, Wait or Reload; Reload recovers as after a crash.
struct HungPageRules {
  std::chrono::seconds unresponsive_for{10};
  std::string_view wait_button = "Wait";
  std::string_view reload_button = "Reload";
};

struct PageBehaviour {
  PermissionRules permissions;
  ScriptDialogRules script_dialogs;
  LeaveRules leave;
  PrintRules print;
  FullscreenRules fullscreen;
  StorageRules storage;
  HungPageRules hung_page;
};
inline constexpr PageBehaviour page_behaviour{};

}  // namespace kit::core
