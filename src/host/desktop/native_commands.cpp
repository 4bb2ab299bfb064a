/*
 * Registers the four desktop bridge commands, each a coroutine that yields a Task<Json>. The two
 * dialog commands build a GTK dialog and move the resolver of a fresh deferred onto the heap for
 * its response callback. They then show the dialog and co_await the deferred, so the bridge call
 * stays pending until the user answers. The callback resolves, deletes the resolver and frees the
 * dialog. The clipboard and link commands finish at once; the link one throws when the policy or
 * the launch refuses the URL.
 */
#include "host/desktop/native_commands.hpp"

#include "bridge/bridge.hpp"
#include "host/desktop/web_policy.hpp"
#include "platform/fs_ops.hpp"
#include "platform/host_services.hpp"
#include "platform/task.hpp"

namespace orlinde {

namespace {

class LinkNotAllowedError : public Error {
 public:
  explicit LinkNotAllowedError(const std::string& url) : Error("Link not allowed: " + url, "LINK_NOT_ALLOWED") {}
  std::string name() const override { return "LinkNotAllowedError"; }
};

// Resolvers handed to GTK callbacks live on the heap until the dialog answers.
template <typename T>
Resolver<T>* hold(Resolver<T> r) {
  return new Resolver<T>(std::move(r));
}

// `requireFile`: a folder with no file anywhere below it counts as no choice
// (the create page takes a folder's name from the first file it lists).
Task<Json> choose_folder(GtkWindow* parent, std::string title, bool requireFile) {
  auto deferredPair = make_deferred<Json>();
    auto& deferred = deferredPair.first;
    auto& resolver = deferredPair.second;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.empty() ? "Orlinde" : title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // A capture-less lambda turned into a plain function pointer by unary +, as G_CALLBACK needs; it
  // reaches the resolver only through the user data.
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* r = static_cast<Resolver<Json>*>(data);
                     // Cancelling or closing the dialog resolves with null, and so does an
                     // accepted answer that has no filename.
                     Json result = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                         result = path;
                         g_free(path);
                       }
                     }
                     r->resolve(std::move(result));
                     // The resolver from hold is freed after its single use, and g_object_unref
                     // drops the reference that gtk_file_chooser_native_new returned.
                     delete r;
                     g_object_unref(dialog);
                   }),
                   hold(std::move(resolver)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  Json chosen = co_await std::move(deferred);
  // Checked only after the dialog has answered; a null result passes through unchanged, and a
  // folder with no file below it also becomes null.
  if (requireFile && chosen.is_string() && !fs::folder_holds_file(chosen.get<std::string>())) co_return nullptr;
  co_return chosen;
}

Task<Json> confirm(GtkWindow* parent, std::string message, std::string title) {
  auto deferredPair = make_deferred<bool>();
    auto& deferred = deferredPair.first;
    auto& resolver = deferredPair.second;
  // The message goes through "%s", so any percent signs in it are shown as they are rather than
  // read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? "Orlinde" : title.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* r = static_cast<Resolver<bool>*>(data);
                     // Only the Yes button gives true; No, Escape or closing the window all give
                     // false.
                     r->resolve(response == GTK_RESPONSE_YES);
                     delete r;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   hold(std::move(resolver)));
  gtk_widget_show(dialog);
  bool yes = co_await std::move(deferred);
  co_return Json(yes);
}

}  // namespace

void register_native_commands(Bridge& bridge, GtkWindow* parent) {
  bridge.add("native.chooseFolder",
             [parent](Json args) -> Task<Json> {
               // requireFile is on only for a boolean true in an object argument; a missing key,
               // another type or a non-object argument leave it off.
               auto it = args.is_object() ? args.find("requireFile") : args.end();
               const bool requireFile = it != args.end() && it->is_boolean() && it->get<bool>();
               return choose_folder(parent, arg_string(args, "title"), requireFile);
             });
  bridge.add("native.confirm", [parent](Json args) -> Task<Json> {
    return confirm(parent, arg_string(args, "message"), arg_string(args, "title"));
  });
  bridge.add("native.copyText", [](Json args) -> Task<Json> {
    std::string text = arg_string(args, "text");
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
    co_return nullptr;
  });
  bridge.add("native.openLink", [](Json args) -> Task<Json> {
    std::string url = arg_string(args, "url");
    // The policy check runs before any launch, so a refused URL never reaches the system handler.
    if (!link_open_allowed(url)) throw LinkNotAllowedError(url);
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
      std::string message = err ? err->message : "cannot open link";
      g_clear_error(&err);
      throw HostError(message);
    }
    co_return nullptr;
  });
}

}  // namespace orlinde
