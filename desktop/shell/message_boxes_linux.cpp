#include <gtk/gtk.h>

#include <string>

#include "desktop/shell/main_window.h"
#include "desktop/shell/message_boxes.h"

namespace tarvel::shell {

namespace {

bool run_dialog(const std::string& text, bool question) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_WARNING,
                                             question ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Tarvel");
  // No owner window holds it up: it stays above the others and comes to the front.
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return question && response == GTK_RESPONSE_YES;
}

class GtkMessageBoxes final : public settings::MessageBoxes {
 public:
  bool show_message_box(std::string_view text, bool question) override {
    std::string message(text);
    // The main thread shows the box itself; any other thread hands it to the loop and
    // waits for the answer. Once the loop has ended the box counts as dismissed.
    if (on_main_thread()) return run_dialog(message, question);
    return call_on_loop(main_loop(), [&] { return run_dialog(message, question); }).value_or(false);
  }
};

}  // namespace

std::unique_ptr<settings::MessageBoxes> make_message_boxes(bool toolkit_ready) {
  if (!toolkit_ready) return std::make_unique<settings::StderrMessageBoxes>();
  return std::make_unique<GtkMessageBoxes>();
}

}  // namespace tarvel::shell
