// The open-file window through GTK's native file chooser, which goes through the desktop portal where
// there is one. GTK belongs to the window thread, so the window is shown there. Built into the window
// module.
#include "platform/filepick.h"

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/webwindow_module.h"

namespace vt::platform {

namespace {

struct pickJob {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool abandoned = false;
  bool done = false;
  pickResult result;
};

}  // namespace

pickResult gtk::pickFile(const std::string& title, const std::string& filterName, const std::vector<std::string>& patterns,
                    const std::string& folder) {
  auto job = std::make_shared<pickJob>();
  gtk::dispatch([job, title, filterName, patterns, folder] {
    {
      std::lock_guard lock(job->mu);
      if (job->abandoned) return;
      job->started = true;
    }
    job->cv.notify_all();
    pickResult r;
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                            "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
    GtkFileFilter* programs = gtk_file_filter_new();
    gtk_file_filter_set_name(programs, filterName.c_str());
    for (auto& p : patterns) gtk_file_filter_add_pattern(programs, p.c_str());
    gtk_file_chooser_add_filter(chooser, programs);
    GtkFileFilter* all = gtk_file_filter_new();
    gtk_file_filter_set_name(all, "All files");
    gtk_file_filter_add_pattern(all, "*");
    gtk_file_chooser_add_filter(chooser, all);
    if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
    gint answer = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg));
    if (answer == GTK_RESPONSE_ACCEPT) {
      if (char* name = gtk_file_chooser_get_filename(chooser)) {
        r.path = name;
        g_free(name);
      }
    }
    if (r.path.empty()) r.cancelled = true;
    g_object_unref(dlg);
    {
      std::lock_guard lock(job->mu);
      job->result = r;
      job->done = true;
    }
    job->cv.notify_all();
  });
  std::unique_lock lock(job->mu);
  // The window thread takes queued work at once while its loop runs; without a main window it never does.
  if (!job->cv.wait_for(lock, std::chrono::seconds(3), [&] { return job->started; })) {
    job->abandoned = true;
    pickResult r;
    r.error = "could not open the file window";
    return r;
  }
  job->cv.wait(lock, [&] { return job->done; });
  return job->result;
}

}  // namespace vt::platform
