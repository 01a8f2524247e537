// The page's dialogs on GTK 4 and WebKitGTK 6.0.
//
// WebKitWebView::script-dialog is answered by the shell (TRUE) with a GtkMessageDialog, modal and
// transient for the view's window, titled with the product's name; the engine's own in-page
// dialog, captioned with the page's address, never shows. The WebKitScriptDialog is kept (ref)
// while the dialog is open and closed when the user answers, so the loop goes on meanwhile: the
// backend's lines still reach the window. A dialog destroyed unanswered (its window went)
// answers as cancelled.
//
// Closing: the window's close request calls webkit_web_view_try_close, which runs the page's
// beforeunload; the engine then emits WebKitWebView::close when the page may go, or first a
// BEFORE_UNLOAD_CONFIRMATION script dialog, which becomes the leave question. WebKitWebView::
// close from anything but such a request (a page's window.close()) is ignored.
#include "page_dialogs.h"

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <utility>

#include "kit/core/page_behaviour.h"

namespace kit::platform {

namespace {

constexpr const char* dialogs_key = "qel-page-dialogs";

struct Dialogs {
  std::string product_name;
  bool closing = false;                 // a close request waits for the page
  std::function<void()> leave;          // what the close request does once the page may go
  GtkWidget* leave_question = nullptr;  // open, while it is
  guint answer_timer = 0;
};
using DialogsPtr = std::shared_ptr<Dialogs>;

DialogsPtr dialogs_of(WebKitWebView* view) {
  const auto* held = static_cast<DialogsPtr*>(g_object_get_data(G_OBJECT(view), dialogs_key));
  return held != nullptr ? *held : nullptr;
}

// One open dialog: what the page asked and what the user answers.
struct Open {
  std::weak_ptr<Dialogs> dialogs;
  WebKitScriptDialog* script = nullptr;  // referenced until answered
  GtkWidget* entry = nullptr;            // a prompt's
  bool answered = false;
};

void stop_answer_timer(Dialogs& dialogs) {
  if (dialogs.answer_timer != 0) g_source_remove(dialogs.answer_timer);
  dialogs.answer_timer = 0;
}

gboolean run_leave(gpointer data) noexcept {
  try {
    const std::unique_ptr<std::function<void()>> leave(static_cast<std::function<void()>*>(data));
    if (*leave) (*leave)();
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the C library
  }
  return G_SOURCE_REMOVE;
}

// The close request is settled: the window goes, from the loop (not inside the engine's signal).
void leave_now(Dialogs& dialogs) {
  stop_answer_timer(dialogs);
  dialogs.closing = false;
  auto leave = std::exchange(dialogs.leave, {});
  g_idle_add(run_leave, new std::function<void()>(std::move(leave)));
}

void answer(Open& open, bool accepted) {
  if (open.answered) return;
  open.answered = true;
  WebKitScriptDialog* script = open.script;
  const auto type = webkit_script_dialog_get_dialog_type(script);
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(script, accepted ? TRUE : FALSE);
  } else if (type == WEBKIT_SCRIPT_DIALOG_PROMPT && accepted && open.entry != nullptr) {
    webkit_script_dialog_prompt_set_text(
        script, gtk_editable_get_text(GTK_EDITABLE(open.entry)));  // unset: the page gets null
  }
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    if (const auto dialogs = open.dialogs.lock()) {
      dialogs->leave_question = nullptr;
      // Staying keeps the window; leaving is the engine's to confirm with its close signal.
      if (!accepted) {
        stop_answer_timer(*dialogs);
        dialogs->closing = false;
        dialogs->leave = {};
      }
    }
  }
  webkit_script_dialog_close(script);
  webkit_script_dialog_unref(script);
  open.script = nullptr;
}

void on_response(GtkDialog* dialog, int response, gpointer data) noexcept {
  try {
    answer(*static_cast<Open*>(data),
           response == GTK_RESPONSE_OK || response == GTK_RESPONSE_ACCEPT);
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the C library
  }
  gtk_window_destroy(GTK_WINDOW(dialog));
}

void on_dialog_destroyed(GtkWidget* /*dialog*/, gpointer data) noexcept {
  try {
    answer(*static_cast<Open*>(data), false);
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the C library
  }
}

GtkWidget* make_dialog(GtkWindow* parent, const Dialogs& dialogs, WebKitScriptDialog* script,
                       GtkWidget** entry) {
  // Modal here; destroyed with the window below, where the dialog is made.
  const GtkDialogFlags flags = GTK_DIALOG_MODAL;
  const char* message = webkit_script_dialog_get_message(script);
  const std::string text = message != nullptr ? message : "";
  GtkWidget* dialog = nullptr;
  switch (webkit_script_dialog_get_dialog_type(script)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      dialog = gtk_message_dialog_new(parent, flags, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                      text.c_str());
      break;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      dialog = gtk_message_dialog_new(parent, flags, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL,
                                      "%s", text.c_str());
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT: {
      dialog = gtk_message_dialog_new(parent, flags, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL,
                                      "%s", text.c_str());
      *entry = gtk_entry_new();
      const char* initial = webkit_script_dialog_prompt_get_default_text(script);
      gtk_editable_set_text(GTK_EDITABLE(*entry), initial != nullptr ? initial : "");
      gtk_entry_set_activates_default(GTK_ENTRY(*entry), TRUE);
      gtk_box_append(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))),
                     *entry);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
      break;
    }
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM: {
      const auto& rules = core::page_behaviour.leave;
      const std::string question = core::leave_question(dialogs.product_name);
      const std::string detail(rules.detail);
      dialog = gtk_message_dialog_new(parent, flags, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                      question.c_str());
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
      const std::string stay(rules.stay_button);
      const std::string leave(rules.leave_button);
      gtk_dialog_add_button(GTK_DIALOG(dialog), stay.c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), leave.c_str(), GTK_RESPONSE_ACCEPT);
      // As browsers ask it: Return leaves, Escape (and the window's close button) stays.
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
      break;
    }
  }
  if (dialog != nullptr) gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  return dialog;
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* script,
                          gpointer /*data*/) noexcept {
  try {
    const auto dialogs = dialogs_of(view);
    if (!dialogs) return FALSE;
    GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(view));
    GtkWindow* parent = root != nullptr && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
    GtkWidget* entry = nullptr;
    GtkWidget* dialog = make_dialog(parent, *dialogs, script, &entry);
    if (dialog == nullptr) return FALSE;
    gtk_window_set_title(GTK_WINDOW(dialog), dialogs->product_name.c_str());
    auto* open = new Open{dialogs, webkit_script_dialog_ref(script), entry, false};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), open);
    g_signal_connect_data(
        dialog, "destroy", G_CALLBACK(on_dialog_destroyed), open,
        [](gpointer p, GClosure*) noexcept { delete static_cast<Open*>(p); }, GConnectFlags{});
    if (webkit_script_dialog_get_dialog_type(script) ==
        WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
      dialogs->leave_question = dialog;
    }
    gtk_window_present(GTK_WINDOW(dialog));
  } catch (...) {
    return FALSE;
  }
  return TRUE;
}

// The page may go.
void on_close(WebKitWebView* view, gpointer /*data*/) noexcept {
  try {
    const auto dialogs = dialogs_of(view);
    if (dialogs && dialogs->closing) leave_now(*dialogs);
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the C library
  }
}

gboolean on_answer_limit(gpointer data) noexcept {
  try {
    if (const auto dialogs = static_cast<std::weak_ptr<Dialogs>*>(data)->lock()) {
      dialogs->answer_timer = 0;
      if (dialogs->closing && dialogs->leave_question == nullptr) leave_now(*dialogs);
    }
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the C library
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void attach_page_dialogs(WebKitWebView* view, std::string product_name) {
  auto dialogs = std::make_shared<Dialogs>();
  dialogs->product_name = std::move(product_name);
  g_object_set_data_full(G_OBJECT(view), dialogs_key, new DialogsPtr(std::move(dialogs)),
                         [](gpointer p) noexcept {
                           auto* held = static_cast<DialogsPtr*>(p);
                           stop_answer_timer(**held);
                           delete held;
                         });
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(on_close), nullptr);
}

void request_close(WebKitWebView* view, std::function<void()> leave) {
  const auto dialogs = view != nullptr ? dialogs_of(view) : nullptr;
  if (!dialogs) {
    g_idle_add(run_leave, new std::function<void()>(std::move(leave)));
    return;
  }
  if (dialogs->closing) {
    // Asked again while the page or the user has not answered: the window goes without asking.
    dialogs->leave = std::move(leave);
    if (dialogs->leave_question != nullptr) {
      GtkWidget* question = std::exchange(dialogs->leave_question, nullptr);
      gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_ACCEPT);
    }
    leave_now(*dialogs);
    return;
  }
  dialogs->closing = true;
  dialogs->leave = std::move(leave);
  const auto limit = static_cast<guint>(core::page_behaviour.leave.answer_limit.count());
  dialogs->answer_timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, limit, on_answer_limit, new std::weak_ptr<Dialogs>(dialogs),
      [](gpointer p) noexcept { delete static_cast<std::weak_ptr<Dialogs>*>(p); });
  webkit_web_view_try_close(view);
}

}  // namespace kit::platform
