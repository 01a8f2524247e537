// The page's behaviour on GTK 4 and WebKitGTK 6.0.
//
// - History: WebKit asks decide-policy about every back/forward step (keys, the pointer's
//   buttons, the menu, the page's history.go) with the navigation type BACK_FORWARD; a step that
//   the table refuses is ignored there, and the page stays. Swipe gestures are off.
// - Keys: a key controller in the capture phase on the window sees a press before the web view
//   and anything after it. A browser command's chord is forwarded to the web view alone and
//   stopped there: the page gets it as an ordinary key event, and neither the engine's nor the
//   toolkit's bindings that act on keys the page leaves unhandled run (the window's F7 caret
//   toggle). The toolkit's inspector binding (Ctrl+Shift+I, Ctrl+Shift+D) is on by default in
//   GSettings (org.gtk.gtk4.Settings.Debug enable-inspector-keybinding) and reached through the
//   window's keybinding signal GtkWindow::enable-debugging, whose handler may claim it: the
//   shell's handler does, so no inspector opens however the key gets there.
// - Zoom: zoom chords and Ctrl with the wheel set webkit_web_view_set_zoom_level; the level is
//   written to the zoom file at each change and read back when the window is made.
// - Context menu: WebKitWebView::context-menu filters the engine's items by their stock action;
//   a menu left empty is not shown. A page that cancels `contextmenu` gets no signal at all.
#include "page_behaviour.h"

#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kit::platform {

namespace {

constexpr const char* behaviour_key = "qel-page-behaviour";
constexpr double percent_per_unit = 100.0;
// A touchpad scrolls in surface pixels: this many make one wheel notch.
constexpr double pixels_per_notch = 50.0;

// --- History ----------------------------------------------------------------------------------

struct HistoryState {
  core::ShellOrigin shell;
};

gboolean on_history_step(WebKitWebView* view, WebKitPolicyDecision* decision,
                         WebKitPolicyDecisionType type, gpointer data) noexcept {
  try {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (webkit_navigation_action_get_navigation_type(action) !=
        WEBKIT_NAVIGATION_TYPE_BACK_FORWARD) {
      return FALSE;
    }
    const char* to = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const char* from = webkit_web_view_get_uri(view);
    const auto* state = static_cast<const HistoryState*>(data);
    if (core::history_step_allowed(from != nullptr ? from : "", to != nullptr ? to : "",
                                   state->shell)) {
      return FALSE;  // the view's navigation policy decides as for any navigation
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  } catch (...) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
}

// --- Keys and zoom ----------------------------------------------------------------------------

struct Behaviour {
  WebKitWebView* view = nullptr;  // the window's child: lives as long as the window
  std::filesystem::path zoom_file;
  int zoom = core::zoom_default;
  core::WheelZoom wheel;
};

std::uint8_t modifiers_of(GdkModifierType state) {
  std::uint8_t out = core::no_modifier;
  if ((state & GDK_CONTROL_MASK) != 0) out |= core::ctrl;
  if ((state & GDK_SHIFT_MASK) != 0) out |= core::shift;
  if ((state & GDK_ALT_MASK) != 0) out |= core::alt;
  return out;
}

core::Key named_key(guint keyval) {
  switch (keyval) {
    case GDK_KEY_F3:
      return core::Key::f3;
    case GDK_KEY_F5:
      return core::Key::f5;
    case GDK_KEY_F7:
      return core::Key::f7;
    case GDK_KEY_F12:
      return core::Key::f12;
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left:
      return core::Key::left;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right:
      return core::Key::right;
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home:
      return core::Key::home;
    case GDK_KEY_KP_Add:
      return core::Key::keypad_add;
    case GDK_KEY_KP_Subtract:
      return core::Key::keypad_subtract;
    case GDK_KEY_KP_0:
    case GDK_KEY_KP_Insert:
      return core::Key::keypad_0;
    case GDK_KEY_Back:
      return core::Key::browser_back;
    case GDK_KEY_Forward:
      return core::Key::browser_forward;
    case GDK_KEY_Refresh:
    case GDK_KEY_Reload:
      return core::Key::browser_refresh;
    case GDK_KEY_HomePage:
      return core::Key::browser_home;
    default:
      return core::Key::other;
  }
}

core::KeyChord chord_of(guint keyval, GdkModifierType state) {
  core::KeyChord chord{named_key(keyval), 0, modifiers_of(state)};
  if (chord.key == core::Key::other) {
    const gunichar character = gdk_keyval_to_unicode(gdk_keyval_to_lower(keyval));
    if (character != 0) {
      chord.key = core::Key::character;
      chord.character = character;
    }
  }
  return chord;
}

void write_zoom(const std::filesystem::path& file, int percent) {
  if (file.empty()) return;
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  auto temporary = file;
  temporary += ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << core::zoom_file_text(percent);
    if (!out.flush()) return;
  }
  std::filesystem::rename(temporary, file, error);
}

std::optional<int> read_zoom(const std::filesystem::path& file) {
  if (file.empty()) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::string text(core::max_zoom_file_bytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return core::read_zoom_file_text(text);
}

void set_zoom(Behaviour& behaviour, int percent) {
  if (percent == behaviour.zoom) return;
  behaviour.zoom = percent;
  webkit_web_view_set_zoom_level(behaviour.view, percent / percent_per_unit);
  write_zoom(behaviour.zoom_file, percent);
}

// The engine acts on F7 (caret browsing) whatever the page does with it, and in GTK 4.8 that
// takes the window process down (an assertion in a text view's cursor blink). So the engine
// never gets that key: the page gets its keydown and keyup as events that a script dispatches
// at the focused element, as the engine would have (not marked trusted).
constexpr guint caret_toggle_key = GDK_KEY_F7;
constexpr std::string_view caret_toggle_key_name = "F7";

void deliver_by_script(WebKitWebView* view, std::string_view key) {
  std::string script =
      "(() => { const target = document.activeElement || document.body || "
      "document.documentElement; if (!target) return; for (const type of ['keydown', 'keyup']) "
      "target.dispatchEvent(new KeyboardEvent(type, { key: '";
  script += key;
  script += "', code: '";
  script += key;
  script += "', bubbles: true, cancelable: true, composed: true })); })();";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean on_key_pressed(GtkEventControllerKey* controller, guint keyval, guint /*keycode*/,
                        GdkModifierType state, gpointer data) noexcept {
  try {
    auto* behaviour = static_cast<Behaviour*>(data);
    switch (const auto use = core::key_use(chord_of(keyval, state))) {
      case core::KeyUse::engine:
        return FALSE;
      case core::KeyUse::page_only:
        if (keyval == caret_toggle_key) {
          deliver_by_script(behaviour->view, caret_toggle_key_name);
        } else {
          (void)gtk_event_controller_key_forward(controller, GTK_WIDGET(behaviour->view));
        }
        return TRUE;
      default:
        set_zoom(*behaviour, core::next_zoom(behaviour->zoom, use));
        return TRUE;
    }
  } catch (...) {
    return FALSE;
  }
}

gboolean on_scroll(GtkEventControllerScroll* controller, double /*dx*/, double dy,
                   gpointer data) noexcept {
  try {
    const auto state =
        gtk_event_controller_get_current_event_state(GTK_EVENT_CONTROLLER(controller));
    if ((state & GDK_CONTROL_MASK) == 0) return FALSE;
    auto* behaviour = static_cast<Behaviour*>(data);
    const double notches = gtk_event_controller_scroll_get_unit(controller) == GDK_SCROLL_UNIT_WHEEL
                               ? dy
                               : dy / pixels_per_notch;
    if (const auto use = behaviour->wheel.scrolled(notches)) {
      set_zoom(*behaviour, core::next_zoom(behaviour->zoom, *use));
    }
    return TRUE;
  } catch (...) {
    return FALSE;
  }
}

// The toolkit's inspector is never opened from the keyboard.
gboolean on_enable_debugging(GtkWindow* /*window*/, gboolean /*toggle*/,
                             gpointer /*data*/) noexcept {
  return TRUE;
}

// --- Context menu -----------------------------------------------------------------------------

core::MenuItem menu_item_of(WebKitContextMenuAction action) {
  using core::MenuItem;
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      return MenuItem::cut;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      return MenuItem::copy;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      return MenuItem::paste;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      return MenuItem::paste_as_plain_text;
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      return MenuItem::delete_selection;
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return MenuItem::select_all;
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      return MenuItem::spelling_guess;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
      return MenuItem::copy_link_address;
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
      return MenuItem::back;
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
      return MenuItem::forward;
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
      return MenuItem::stop;
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
      return MenuItem::reload;
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
      return MenuItem::open_link;
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
      return MenuItem::open_link_in_new_window;
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
      return MenuItem::download_link;
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
      return MenuItem::open_image_in_new_window;
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
      return MenuItem::download_image;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
      return MenuItem::copy_image;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
      return MenuItem::copy_image_address;
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
      return MenuItem::open_media_in_new_window;
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
      return MenuItem::download_media;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD:
      return MenuItem::copy_media_address;
    case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS:
    case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_LOOP:
    case WEBKIT_CONTEXT_MENU_ACTION_ENTER_VIDEO_FULLSCREEN:
    case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY:
    case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PAUSE:
    case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_MUTE:
      return MenuItem::media_controls;
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return MenuItem::ignore_spelling;
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
      return MenuItem::learn_spelling;
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
      return MenuItem::unicode_control_characters;
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
      return MenuItem::insert_emoji;
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
      return MenuItem::input_methods;
    case WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU:
    case WEBKIT_CONTEXT_MENU_ACTION_BOLD:
    case WEBKIT_CONTEXT_MENU_ACTION_ITALIC:
    case WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE:
    case WEBKIT_CONTEXT_MENU_ACTION_OUTLINE:
      return MenuItem::font;
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      return MenuItem::inspect;
    default:
      return MenuItem::other;  // NO_GUESSES_FOUND, custom items and whatever comes later
  }
}

// Keeps the items the table keeps, with a separator only between two groups of them.
void filter_menu(WebKitContextMenu* menu) {
  bool separator_due = false;
  bool any_kept = false;
  std::vector<WebKitContextMenuItem*> removed;
  std::vector<WebKitContextMenuItem*> separators_kept;
  for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(node->data);
    if (webkit_context_menu_item_is_separator(item) != FALSE) {
      if (any_kept && !separator_due) {
        separator_due = true;
        separators_kept.push_back(item);
      } else {
        removed.push_back(item);
      }
      continue;
    }
    const bool keep =
        webkit_context_menu_item_get_submenu(item) == nullptr &&
        core::menu_keeps(menu_item_of(webkit_context_menu_item_get_stock_action(item)));
    if (keep) {
      any_kept = true;
      separator_due = false;
    } else {
      removed.push_back(item);
    }
  }
  // A separator that no kept item follows goes too.
  if (separator_due && !separators_kept.empty()) removed.push_back(separators_kept.back());
  for (auto* item : removed) webkit_context_menu_remove(menu, item);
}

gboolean on_context_menu(WebKitWebView* /*view*/, WebKitContextMenu* menu,
                         WebKitHitTestResult* /*hit*/, gpointer /*data*/) noexcept {
  try {
    filter_menu(menu);
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
  } catch (...) {
    return TRUE;  // no menu rather than the engine's own
  }
}

}  // namespace

void attach_page_history(WebKitWebView* view, core::ShellOrigin shell) {
  webkit_settings_set_enable_back_forward_navigation_gestures(webkit_web_view_get_settings(view),
                                                              FALSE);
  auto* state = new HistoryState{shell};
  g_signal_connect_data(
      view, "decide-policy", G_CALLBACK(on_history_step), state,
      [](gpointer data, GClosure* /*closure*/) noexcept {
        delete static_cast<HistoryState*>(data);
      },
      GConnectFlags{});
}

void attach_page_behaviour(GtkWindow* window, WebKitWebView* view,
                           std::filesystem::path zoom_file) {
  auto* behaviour = new Behaviour{view, std::move(zoom_file), core::zoom_default, {}};
  g_object_set_data_full(G_OBJECT(window), behaviour_key, behaviour,
                         [](gpointer p) noexcept { delete static_cast<Behaviour*>(p); });
  if (const auto saved = read_zoom(behaviour->zoom_file)) {
    behaviour->zoom = *saved;
    webkit_web_view_set_zoom_level(view, *saved / percent_per_unit);
  }

  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect(keys, "key-pressed", G_CALLBACK(on_key_pressed), behaviour);
  gtk_widget_add_controller(GTK_WIDGET(window), keys);

  GtkEventController* wheel = gtk_event_controller_scroll_new(GTK_EVENT_CONTROLLER_SCROLL_VERTICAL);
  gtk_event_controller_set_propagation_phase(wheel, GTK_PHASE_CAPTURE);
  g_signal_connect(wheel, "scroll", G_CALLBACK(on_scroll), behaviour);
  gtk_widget_add_controller(GTK_WIDGET(window), wheel);

  g_signal_connect(window, "enable-debugging", G_CALLBACK(on_enable_debugging), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

}  // namespace kit::platform
