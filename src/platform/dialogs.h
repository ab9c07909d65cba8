#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The native file choosers: the shell's folder and file picker, the page's file inputs, and the
// page's downloads, which are written where the user chooses and readable by the owner alone.
namespace platform::dialogs {

struct OpenRequest {
    std::string title;
    std::vector<std::string> patterns;    // "*.csv"
    std::vector<std::string> mime_types;  // "text/csv"
    std::string start_folder;
    bool directory = false;
    bool multiple = false;
};

struct SaveRequest {
    std::string suggested_name;
};

// The chosen paths; none when the user cancelled.
using Chosen = std::function<void(std::vector<std::string>)>;

// Who answers the choosers: the desktop's native dialogs, or what a display test puts in.
class Chooser {
public:
    virtual ~Chooser() = default;
    virtual void open(GtkWindow* parent, const OpenRequest& request, Chosen done) = 0;
    virtual void save(GtkWindow* parent, const SaveRequest& request, Chosen done) = 0;
};

Chooser& chooser();
void set_chooser(std::unique_ptr<Chooser> replacement);

// An input's accept list (".csv", "text/csv", "image/*") as chooser filters.
void add_accept_types(OpenRequest& request, const std::vector<std::string>& accept);

// Connects the page's file inputs of `view` to the chooser.
void watch_file_inputs(WebKitWebView* view);

// The accept attribute of the file input the page of `view` just clicked; the next chooser of
// that view is filtered by it.
void note_file_input(WebKitWebView* view, std::string accept);

// Downloads of `context` go to a private staging folder, then, once complete, to the path the
// user chooses, as a file only its owner can read; a cancelled choice writes nothing.
void watch_downloads(WebKitWebContext* context, std::filesystem::path staging);

}  // namespace platform::dialogs
