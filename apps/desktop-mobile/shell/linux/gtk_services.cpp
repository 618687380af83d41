// The GTK file chooser, the blocking error box and the clipboard. Each runs on the main loop; a
// caller on another thread waits for the answer.

#include <gtk/gtk.h>

#include <future>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/shell/linux/desktop_services.hpp"
#include "vantrel/shell/linux/main_call.hpp"

namespace vantrel::shell::linux_host {

namespace {

// Puts blocking GTK calls behind the host interfaces. A file dialog or clipboard call packs its
// GTK work into a lambda and returns what call_on_main gives back for it; the lambdas capture
// arguments by reference, so the caller's frame has to stay alive until the answer is there. The
// error box is the exception: it has no poster and runs on the thread that calls it. The factories
// for dialogs and clipboard record their calling thread as the main one, so they belong on that
// thread.
GtkWindow* toplevel_with_role(const char* role) {
  GList* list = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = list; l != nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    const char* r = gtk_window_get_role(w);
    // A window without a role yields null, which must not reach string_view; the comparison is by
    // content, not by pointer.
    if (r != nullptr && std::string_view(r) == role) {
      found = w;
      break;
    }
  }
  // Frees the list cells alone: the windows stay owned by GTK, so the result is a borrowed
  // pointer, and null when no window has the role.
  g_list_free(list);
  return found;
}

// Turns bare extensions into glob patterns: "png" becomes "*.png" and "tar.gz" becomes "*.tar.gz".
// An extension must therefore come without its leading dot. A filter with no extensions has no
// rule and matches no file.
void add_filter(GtkFileChooser* chooser, const host::FileFilter& f) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, f.name.c_str());
  for (const auto& ext : f.extensions) {
    const std::string pattern = "*." + ext;
    gtk_file_filter_add_pattern(filter, pattern.c_str());
  }
  // The new filter has a floating reference, which the chooser takes over here, so there is
  // nothing to unref.
  gtk_file_chooser_add_filter(chooser, filter);
}

class GtkDialogs final : public host::Dialogs {
 public:
  explicit GtkDialogs(host::MainPoster post) : post_(std::move(post)) {}

  std::optional<std::string> save_file(std::string proposed_name,
                                       host::FileFilter filter) override {
    // An empty result means that nothing was chosen: the dialog was cancelled or closed, or the
    // choice has no local path.
    return call_on_main<std::optional<std::string>>(post_, [&]() -> std::optional<std::string> {
      GtkWidget* d = gtk_file_chooser_dialog_new(
          "Save", toplevel_with_role("main"), GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
          GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
      auto* chooser = GTK_FILE_CHOOSER(d);
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      gtk_file_chooser_set_current_name(chooser, proposed_name.c_str());
      add_filter(chooser, filter);
      std::optional<std::string> out;
      // Runs a nested main loop until the dialog is answered, so other main-loop work, posted
      // calls included, can run while this lambda is still on the stack.
      if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
        // The name is null when the choice cannot be expressed as a local file; otherwise it is a
        // fresh string that this code must free.
        if (char* name = gtk_file_chooser_get_filename(chooser)) {
          out = name;
          g_free(name);
        }
      }
      // A toplevel stays alive until it is destroyed explicitly, so both the accepted and the
      // cancelled path come through here.
      gtk_widget_destroy(d);
      return out;
    });
  }

  std::optional<std::vector<std::string>> open_files(
      std::vector<host::FileFilter> filters) override {
    return call_on_main<std::optional<std::vector<std::string>>>(
        post_, [&]() -> std::optional<std::vector<std::string>> {
          GtkWidget* d = gtk_file_chooser_dialog_new(
              "Open", toplevel_with_role("main"), GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
              GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
          auto* chooser = GTK_FILE_CHOOSER(d);
          gtk_file_chooser_set_select_multiple(chooser, TRUE);
          // Makes Enter stand for "Open".
          gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
          for (const auto& f : filters) add_filter(chooser, f);
          std::optional<std::vector<std::string>> out;
          if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
            // Engaged before the names are read, so an accepted dialog gives a list, even an empty
            // one, while a cancelled dialog gives nullopt.
            out.emplace();
            GSList* names = gtk_file_chooser_get_filenames(chooser);
            for (GSList* n = names; n != nullptr; n = n->next) {
              out->emplace_back(static_cast<const char*>(n->data));
              // The strings and the list cells are both owned here: each string goes once it is
              // copied, the cells after the loop.
              g_free(n->data);
            }
            g_slist_free(names);
          }
          gtk_widget_destroy(d);
          return out;
        });
  }

 private:
  host::MainPoster post_;
};

// Needs neither a poster nor a running main loop, so it can report an error before the rest of the
// shell is up. It must be called on the thread that uses GTK.
class GtkMessageBox final : public host::MessageBox {
 public:
  void show_error(std::string_view title, std::string_view message) override {
    // GTK may not be initialised yet, so it is initialised on demand. Without a reachable display
    // the message is dropped silently.
    if (gdk_display_get_default() == nullptr && !gtk_init_check(nullptr, nullptr)) return;
    // A string_view need not end in a NUL, which the GTK calls below rely on, hence the copies.
    const std::string t(title), m(message);
    // The text goes through "%s" so that a percent sign in it, as in "50% done", is shown and not
    // read as a format directive.
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                          GTK_BUTTONS_OK, "%s", t.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", m.c_str());
    gtk_window_set_title(GTK_WINDOW(d), t.c_str());
    gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
  }
};

class GtkClipboardService final : public host::Clipboard {
 public:
  explicit GtkClipboardService(host::MainPoster post) : post_(std::move(post)) {}

  std::expected<void, std::string> set_text(std::string text) override {
    return call_on_main<std::expected<void, std::string>>(
        post_, [&]() -> std::expected<void, std::string> {
          GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
          if (c == nullptr) return std::unexpected("no clipboard");
          // The length is passed in bytes, so the text is not measured by its terminator.
          gtk_clipboard_set_text(c, text.data(), static_cast<gint>(text.size()));
          gtk_clipboard_store(c);
          return {};
        });
  }

  // Offers the text on request instead of handing GTK a copy up front: the string moves to the
  // heap, the first callback answers each paste from it, and the second wipes and deletes it once
  // the clipboard gets other contents or is cleared.
  std::expected<void, std::string> set_secret_text(std::string text) override {
    return call_on_main<std::expected<void, std::string>>(
        post_, [&]() -> std::expected<void, std::string> {
          GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
          if (c == nullptr) return std::unexpected("no clipboard");
          // The third number comes back as info in the callback: 0 asks for the text, 1 for the
          // hint by which clipboard managers that know it recognise a password.
          static const GtkTargetEntry kTargets[] = {
              {const_cast<gchar*>("UTF8_STRING"), 0, 0},
              {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 0},
              {const_cast<gchar*>("TEXT"), 0, 0},
              {const_cast<gchar*>("STRING"), 0, 0},
              {const_cast<gchar*>("x-kde-passwordManagerHint"), 0, 1},
          };
          auto* held = new std::string(std::move(text));
          const gboolean taken = gtk_clipboard_set_with_data(
              c, kTargets, G_N_ELEMENTS(kTargets),
              [](GtkClipboard*, GtkSelectionData* data, guint info, gpointer owner) {
                const auto* t = static_cast<const std::string*>(owner);
                if (info == 1) {
                  static constexpr char kSecret[] = "secret";
                  // Answers with the 6 bytes of "secret" in 8-bit units; the subtracted 1 leaves
                  // out the terminating NUL.
                  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                                         reinterpret_cast<const guchar*>(kSecret),
                                         sizeof kSecret - 1);
                } else {
                  // Converts the UTF-8 text to the encoding of whichever of the four text targets
                  // was requested.
                  gtk_selection_data_set_text(data, t->data(), static_cast<gint>(t->size()));
                }
              },
              [](GtkClipboard*, gpointer owner) {
                auto* t = static_cast<std::string*>(owner);
                crypto::wipe(t->data(), t->size());
                delete t;
              },
              held);
          // On refusal GTK ignores both callbacks, so the buffer has to be wiped and freed here;
          // after success it belongs to the clear callback and must not be touched.
          if (!taken) {
            crypto::wipe(held->data(), held->size());
            delete held;
            return std::unexpected("the clipboard refused the text");
          }
          return {};
        });
  }

  std::optional<std::string> text() override {
    return call_on_main<std::optional<std::string>>(post_, [&]() -> std::optional<std::string> {
      GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (c == nullptr) return std::nullopt;
      // Waits for the clipboard's owner in a nested main loop, so other events can be handled
      // meanwhile. Null means that there is no text or that it could not be converted.
      gchar* t = gtk_clipboard_wait_for_text(c);
      if (t == nullptr) return std::nullopt;
      std::string out(t);
      g_free(t);
      return out;
    });
  }

 private:
  host::MainPoster post_;
};

}  // namespace

std::unique_ptr<host::Dialogs> make_dialogs(host::MainPoster post) {
  remember_main_thread();
  return std::make_unique<GtkDialogs>(std::move(post));
}
std::unique_ptr<host::MessageBox> make_message_box() { return std::make_unique<GtkMessageBox>(); }
std::unique_ptr<host::Clipboard> make_clipboard(host::MainPoster post) {
  remember_main_thread();
  return std::make_unique<GtkClipboardService>(std::move(post));
}

}  // namespace vantrel::shell::linux_host
