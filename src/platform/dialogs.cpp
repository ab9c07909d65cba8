/*
 * Lets the user choose files for the shell's pickers, for file inputs on a page and for the
 * downloads of a page. All three go through one replaceable Chooser that answers through a
 * callback, often long after the call has returned, so whatever the answer needs must stay alive
 * until then. For a file input, run_file_chooser takes the accept list noted on the view
 * beforehand as its filter. A download is first written to a staging folder of its own; once it
 * has finished, the save chooser opens, the bytes are copied to the chosen path and the folder is
 * removed.
 */
#include "platform/dialogs.h"

#include "common/files.h"

#include <cstdio>
#include <optional>
#include <fstream>
#include <sstream>
#include <system_error>

namespace platform::dialogs {
namespace {

struct Pending {
    Chosen done;
};

// A response other than ACCEPT leaves the list empty, which is how callers recognise a cancelled
// choice. The callback is moved out and runs last, because the Pending that held it is already
// deleted by then.
void chooser_answered(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* it = files; it != nullptr; it = it->next) paths.emplace_back(static_cast<char*>(it->data));
        g_slist_free_full(files, g_free);
    }
    Chosen done = std::move(pending->done);
    delete pending;
    g_object_unref(dialog);
    done(std::move(paths));
}

class NativeChooser final : public Chooser {
public:
    void open(GtkWindow* parent, const OpenRequest& request, Chosen done) override {
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            request.title.empty() ? nullptr : request.title.c_str(), parent,
            request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
            nullptr);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), request.multiple);
        if (!request.start_folder.empty()) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), request.start_folder.c_str());
        }
        // Patterns and types share one filter that accepts a file matching one of them. Its name
        // is the list itself, such as "*.csv, text/csv"; with neither given, no filter is set.
        if (!request.patterns.empty() || !request.mime_types.empty()) {
            GtkFileFilter* filter = gtk_file_filter_new();
            std::string name;
            for (const auto& pattern : request.patterns) {
                gtk_file_filter_add_pattern(filter, pattern.c_str());
                name += (name.empty() ? "" : ", ") + pattern;
            }
            for (const auto& type : request.mime_types) {
                gtk_file_filter_add_mime_type(filter, type.c_str());
                name += (name.empty() ? "" : ", ") + type;
            }
            gtk_file_filter_set_name(filter, name.c_str());
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
        }
        show(chooser, std::move(done));
    }

    void save(GtkWindow* parent, const SaveRequest& request, Chosen done) override {
        GtkFileChooserNative* chooser =
            gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
        if (!request.suggested_name.empty()) {
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), request.suggested_name.c_str());
        }
        show(chooser, std::move(done));
    }

private:
    static void show(GtkFileChooserNative* chooser, Chosen done) {
        g_signal_connect(chooser, "response", G_CALLBACK(chooser_answered), new Pending{std::move(done)});
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    }
};

std::unique_ptr<Chooser>& current() {
    static std::unique_ptr<Chooser> chooser = std::make_unique<NativeChooser>();
    return chooser;
}

// The topmost ancestor of a view that is not yet in a window is no window, hence the type check.
// Null leaves the chooser without a parent.
GtkWindow* window_of(WebKitWebView* view) {
    GtkWidget* top = view != nullptr ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
    return top != nullptr && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

constexpr const char* NOTED_ACCEPT = "tessarine-file-input-accept";

// A noted accept list takes precedence over the MIME types of the request and is used up here, so
// it cannot filter a later input.
gboolean run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
    OpenRequest open;
    open.multiple = webkit_file_chooser_request_get_select_multiple(request) != FALSE;
    if (auto* noted = static_cast<std::string*>(g_object_get_data(G_OBJECT(view), NOTED_ACCEPT))) {
        std::vector<std::string> accept;
        std::istringstream list(*noted);
        // For ".csv, text/csv" the second item is " text/csv" with first 1 and last 8, so the
        // eight characters from index 1 remain. An item of blanks alone is skipped.
        for (std::string item; std::getline(list, item, ',');) {
            const auto first = item.find_first_not_of(" \t");
            const auto last = item.find_last_not_of(" \t");
            if (first != std::string::npos) accept.push_back(item.substr(first, last - first + 1));
        }
        add_accept_types(open, accept);
        // Clearing the entry also deletes the string, so `noted` must not be used after this.
        g_object_set_data(G_OBJECT(view), NOTED_ACCEPT, nullptr);
    } else if (const gchar* const* types = webkit_file_chooser_request_get_mime_types(request)) {
        for (const gchar* const* it = types; *it != nullptr; ++it) open.mime_types.emplace_back(*it);
    }
    // The answer can come after this handler has returned, so the request gets a reference of its
    // own, which the callback gives back.
    g_object_ref(request);
    chooser().open(window_of(view), open, [request](std::vector<std::string> paths) {
        if (paths.empty()) {
            webkit_file_chooser_request_cancel(request);
        } else {
            std::vector<const gchar*> names;
            for (const auto& path : paths) names.push_back(path.c_str());
            names.push_back(nullptr);
            webkit_file_chooser_request_select_files(request, names.data());
        }
        g_object_unref(request);
    });
    return TRUE;
}

struct Downloads {
    std::filesystem::path staging;
};

// Shared by the signal handlers of one download and deleted with the WebKitDownload it is attached
// to. An empty `staged` means that no staging folder was made.
struct Download {
    Downloads* owner;
    std::filesystem::path staged;
    std::string suggested;
    bool failed = false;
};

// A private folder per download: nothing else on the machine may read what the page saves.
std::filesystem::path staging_folder(const std::filesystem::path& root) {
    std::error_code error;
    std::filesystem::create_directories(root, error);
    std::filesystem::permissions(root, std::filesystem::perms::owner_all, error);
    // mkdtemp replaces the X characters in the string itself and creates the folder for its owner
    // alone. watch_downloads finds leftovers by the same prefix.
    std::string pattern = (root / "dl-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

void discard(const std::filesystem::path& staged) {
    std::error_code error;
    if (!staged.empty()) std::filesystem::remove_all(staged.parent_path(), error);
}

gboolean decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* state = static_cast<Download*>(data);
    // Only a name: a suggestion with folders in it must not pick where the file goes.
    state->suggested = std::filesystem::path(suggested != nullptr ? suggested : "").filename().string();
    const std::filesystem::path folder = staging_folder(state->owner->staging);
    if (folder.empty()) {
        webkit_download_cancel(download);
        return TRUE;
    }
    state->staged = folder / "download";
    gchar* uri = g_filename_to_uri(state->staged.c_str(), nullptr, nullptr);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
}

// WebKit emits "finished" after "failed" as well, so cleaning up is left to download_finished.
void download_failed(WebKitDownload*, GError*, gpointer data) { static_cast<Download*>(data)->failed = true; }

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

void download_finished(WebKitDownload* download, gpointer data) {
    auto* state = static_cast<Download*>(data);
    // A copy, because the save chooser may be answered after the download and its state are gone.
    const std::filesystem::path staged = state->staged;
    if (state->failed || staged.empty()) return discard(staged);
    chooser().save(window_of(webkit_download_get_web_view(download)), SaveRequest{state->suggested},
                   [staged](std::vector<std::string> paths) {
                       if (!paths.empty()) {
                           const auto bytes = read_whole(staged);
                           // 0600 keeps the saved file to its owner. A staged file that cannot be
                           // opened is reported like a failed write.
                           auto written = bytes ? files::replace_durably(paths.front(), *bytes, 0600)
                                                : std::unexpected(files::FileError{"read", "staged download"});
                           if (!written) {
                               std::fprintf(stderr, "download not saved: %s: %s\n", written.error().step.c_str(),
                                            written.error().reason.c_str());
                           }
                       }
                       discard(staged);
                   });
}

void download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* state = new Download{static_cast<Downloads*>(data), {}, {}, false};
    g_object_set_data_full(G_OBJECT(download), "tessarine-download", state,
                           [](gpointer p) { delete static_cast<Download*>(p); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination), state);
    g_signal_connect(download, "failed", G_CALLBACK(download_failed), state);
    g_signal_connect(download, "finished", G_CALLBACK(download_finished), state);
}

}  // namespace

Chooser& chooser() { return *current(); }

// Null is ignored because chooser() dereferences without a check. The previous chooser is
// destroyed, so references to it end here.
void set_chooser(std::unique_ptr<Chooser> replacement) {
    if (replacement) current() = std::move(replacement);
}

void add_accept_types(OpenRequest& request, const std::vector<std::string>& accept) {
    for (const auto& type : accept) {
        if (type.empty()) continue;
        if (type.front() == '.') {
            request.patterns.push_back("*" + type);
        } else if (type.find('/') != std::string::npos) {
            request.mime_types.push_back(type);
        }
    }
}

void watch_file_inputs(WebKitWebView* view) {
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(run_file_chooser), nullptr);
}

void note_file_input(WebKitWebView* view, std::string accept) {
    g_object_set_data_full(G_OBJECT(view), NOTED_ACCEPT, new std::string(std::move(accept)),
                           [](gpointer p) { delete static_cast<std::string*>(p); });
}

void watch_downloads(WebKitWebContext* context, std::filesystem::path staging) {
    // Copies staged by a run that ended before its save chooser was answered hold plain exports
    // and recovery codes: they go before this run stages any (only the first instance gets here).
    std::error_code error;
    // A missing folder sets `error`, so the loop does not start. Removals use their own code, so
    // one that fails does not end the sweep.
    for (std::filesystem::directory_iterator it(staging, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (it->path().filename().string().starts_with("dl-")) std::filesystem::remove_all(it->path(), ignored);
    }
    // The Downloads object is deleted with the signal connection; each Download only points to it.
    g_signal_connect_data(context, "download-started", G_CALLBACK(download_started),
                          new Downloads{std::move(staging)},
                          [](gpointer p, GClosure*) { delete static_cast<Downloads*>(p); }, GConnectFlags{});
}

}  // namespace platform::dialogs
