#include "platform/bridge.h"

#include "app/app_config.h"
#include "app/dispatch.h"
#include "common/answer_frames.h"
#include "common/json.h"
#include "platform/desktop.h"
#include "platform/dialogs.h"
#include "platform/plugins.h"
#include "vault/crypto.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace platform {
namespace {

constexpr std::string_view ERR_UNANSWERED = "La llamada quedó sin respuesta";
// A large array answer goes in pieces of about this size, each its own reply, so the page
// parses one while the next is on its way.
constexpr std::size_t PIECE_BYTES = 256 * 1024;
// Pieces the page has not asked for by then are dropped: they hold decrypted entries.
constexpr guint PIECES_WITHIN_SECONDS = 5;

constexpr std::string_view BRIDGE_TEMPLATE = R"JS((() => {
  if (window.__TESSARINE__) return;
  const handler = window.webkit.messageHandlers.@HANDLER@;
  const listeners = new Map();
  const post = (cmd, args) =>
    handler.postMessage(JSON.stringify({ cmd: String(cmd), args: args ?? {} })).catch((e) => {
      throw JSON.parse(e.message);
    });
  // All piece requests leave at once; each answer is parsed as it comes, in order.
  const readPieces = async ({ answer, pieces }) => {
    const calls = [];
    for (let index = 0; index < pieces; index += 1) calls.push(post('@PIECE@', { answer, index }));
    calls.forEach((call) => call.catch(() => {}));
    const out = [];
    for (const call of calls) {
      const piece = JSON.parse(await call);
      for (let i = 0; i < piece.length; i += 1) out.push(piece[i]);
    }
    return out;
  };
  const invoke = (cmd, args) =>
    post(cmd, args).then((reply) => (typeof reply === 'string' ? JSON.parse(reply) : readPieces(reply)));
  const listen = (event, cb) => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = (payload) => cb(payload);
    set.add(entry);
    return Promise.resolve(() => set.delete(entry));
  };
  const emit = (event, payload) => {
    for (const cb of [...(listeners.get(event) ?? [])]) {
      try { cb(payload); } catch (e) { console.error(e); }
    }
  };
  const api = Object.freeze({ label: @LABEL@, invoke, listen, __emit: emit });
  Object.defineProperty(window, '__TESSARINE__', { value: api, writable: false, configurable: false });

  // The web view hands the file chooser only an input's MIME types: its extensions come this way.
  document.addEventListener('click', (e) => {
    const input = e.target;
    if (input instanceof HTMLInputElement && input.type === 'file') {
      invoke('@FILE_INPUT@', { accept: input.accept }).catch(() => {});
    }
  }, true);

  document.addEventListener('click', (e) => {
    const a = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!a || a.target !== '_blank') return;
    const href = a.href;
    if (!/^(https?:|mailto:|tel:)/i.test(href)) return;
    e.preventDefault();
    invoke('plugin:shell|open', { path: href }).catch(() => {});
  }, true);

  class ShellNotification {
    static get permission() { return 'granted'; }
    static requestPermission() {
      return invoke('plugin:notification|request_permission', {}).catch(() => 'denied');
    }
    constructor(title, options = {}) {
      this.title = String(title);
      this.body = options.body ?? '';
      invoke('plugin:notification|notify', { options: { title: this.title, body: this.body } }).catch(() => {});
    }
    close() {}
  }
  Object.defineProperty(window, 'Notification', { value: ShellNotification, configurable: true, writable: true });
})();)JS";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Large array answers cut into pieces, held on the main thread until the page has asked for
// each once by the answer's random handle; the text is wiped when the last piece is gone.
class PiecedAnswers {
public:
    static PiecedAnswers& instance() {
        static PiecedAnswers answers;
        return answers;
    }

    // The handle and the number of pieces of a framed answer (pieces one a line).
    std::pair<std::string, std::size_t> add(std::string framed) {
        std::array<std::uint8_t, 16> random{};
        crypto::random_bytes(random);
        std::string handle;
        for (const auto b : random) handle += fmt::format("{:02x}", b);
        Stored stored;
        for (std::size_t start = 0; start < framed.size();) {
            const std::size_t end = std::min(framed.find('\n', start), framed.size());
            stored.pieces.emplace_back(start, end - start);
            start = end + 1;
        }
        auto* owned = new std::string(std::move(framed));
        stored.text = g_bytes_new_with_free_func(owned->data(), owned->size(), wipe_and_free, owned);
        const std::size_t count = stored.pieces.size();
        stored.left = count;
        answers_.insert_or_assign(handle, std::move(stored));
        g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, PIECES_WITHIN_SECONDS, expire, new std::string(handle),
                                   [](gpointer data) { delete static_cast<std::string*>(data); });
        return {handle, count};
    }

    // Piece `index` of the answer, once; null when there is no such piece (or no longer).
    GBytes* take(const std::string& handle, std::int64_t index) {
        const auto found = answers_.find(handle);
        if (found == answers_.end() || index < 0 || static_cast<std::size_t>(index) >= found->second.pieces.size()) {
            return nullptr;
        }
        Stored& stored = found->second;
        auto& [offset, length] = stored.pieces[static_cast<std::size_t>(index)];
        if (length == std::string::npos) return nullptr;
        GBytes* piece = g_bytes_new_from_bytes(stored.text, offset, length);
        length = std::string::npos;
        if (--stored.left == 0) drop(found);
        return piece;
    }

private:
    struct Stored {
        GBytes* text = nullptr;
        std::vector<std::pair<std::size_t, std::size_t>> pieces;  // offset, length (npos once served)
        std::size_t left = 0;
    };

    void drop(std::unordered_map<std::string, Stored>::iterator found) {
        g_bytes_unref(found->second.text);
        answers_.erase(found);
    }

    static void wipe_and_free(gpointer data) {
        auto* text = static_cast<std::string*>(data);
        OPENSSL_cleanse(text->data(), text->size());
        delete text;
    }

    static gboolean expire(gpointer data) {
        auto& self = instance();
        if (const auto found = self.answers_.find(*static_cast<std::string*>(data)); found != self.answers_.end()) {
            self.drop(found);
        }
        return G_SOURCE_REMOVE;
    }

    std::unordered_map<std::string, Stored> answers_;
};

// Holds the page's pending call until it is answered; the WebKit objects are released on
// the main thread whichever thread drops the last reference.
class PendingReply : public std::enable_shared_from_this<PendingReply> {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() {
        on_main_thread([reply = reply_, context = context_, answered = answered_.load()] {
            if (!answered) fail(reply, json::write(json::Value(std::string(ERR_UNANSWERED))));
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // The queued answer keeps this record alive, so the release is queued after it. A result
    // resolves the page's promise and an error rejects it, so a long result travels as it was
    // written, with no marker in front of it.
    void resolve(std::string json_text) {
        answered_ = true;
        // Cut where the answer was written (a worker, unless the command runs on the main
        // thread); an answer that cannot be cut goes whole.
        if (auto framed = answer_frames::frame(json_text, PIECE_BYTES)) {
            OPENSSL_cleanse(json_text.data(), json_text.size());
            on_main_thread([self = shared_from_this(), text = std::move(*framed)]() mutable {
                const auto [handle, pieces] = PiecedAnswers::instance().add(std::move(text));
                JSCValue* value = jsc_value_new_from_json(
                    self->context_, fmt::format(R"({{"answer":"{}","pieces":{}}})", handle, pieces).c_str());
                webkit_script_message_reply_return_value(self->reply_, value);
                g_object_unref(value);
            });
            return;
        }
        on_main_thread([self = shared_from_this(), text = std::move(json_text)] {
            JSCValue* value = jsc_value_new_string(self->context_, text.c_str());
            webkit_script_message_reply_return_value(self->reply_, value);
            g_object_unref(value);
        });
    }
    // On the main thread: one piece of a large answer, as the JSON text it is.
    void resolve_piece(GBytes* piece) {
        answered_ = true;
        JSCValue* value = jsc_value_new_string_from_bytes(context_, piece);
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }
    void reject(std::string error_json) {
        answered_ = true;
        on_main_thread([self = shared_from_this(), text = std::move(error_json)] { fail(self->reply_, text); });
    }

private:
    static void fail(WebKitScriptMessageReply* reply, const std::string& error_json) {
        webkit_script_message_reply_return_error_message(reply, error_json.c_str());
    }

    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::atomic<bool> answered_{false};
};

// The page's view of a window for commands that act on the caller.
class CallingWindow final : public app::Window {
public:
    explicit CallingWindow(std::string label) : label_(std::move(label)) {}
    [[nodiscard]] std::string label() const override { return label_; }
    // X11 and Wayland have no way to keep a window out of screen captures.
    std::expected<void, std::string> set_content_protection(bool) override { return {}; }

private:
    std::string label_;
};

}  // namespace

std::string bridge_script(std::string_view label) {
    std::string script = replace_all(std::string(BRIDGE_TEMPLATE), "@HANDLER@", MESSAGE_HANDLER);
    script = replace_all(std::move(script), "@FILE_INPUT@", FILE_INPUT_CALL);
    script = replace_all(std::move(script), "@PIECE@", ANSWER_PIECE_CALL);
    return replace_all(std::move(script), "@LABEL@", json::write(json::Value(std::string(label))));
}

std::string emit_script(std::string_view event, std::string_view payload_json) {
    return fmt::format("window.__TESSARINE__ && window.__TESSARINE__.__emit({}, {});",
                       json::write(json::Value(std::string(event))), payload_json);
}

void handle_page_message(GtkDesktop& desktop, PageWindow& window, const std::string& message,
                         WebKitScriptMessageReply* reply, JSCContext* context) {
    auto pending = std::make_shared<PendingReply>(reply, context);
    dispatch::Responder responder([pending](std::string text) { pending->resolve(std::move(text)); },
                                  [pending](json::Value error) { pending->reject(json::write(error)); });

    auto parsed = json::parse_strict(message);
    const json::Value* cmd = parsed ? json::member(*parsed, "cmd") : nullptr;
    if (cmd == nullptr || !cmd->is_string()) {
        responder.reject(json::Value("invalid call"));
        return;
    }
    const json::Value* args = json::member(*parsed, "args");
    json::Value payload = args != nullptr ? *args : json::Value::object();
    const std::string command = cmd->get<std::string>();

    if (command == FILE_INPUT_CALL) {
        const json::Value* accept = json::member(payload, "accept");
        dialogs::note_file_input(window.view, accept != nullptr && accept->is_string() ? accept->get<std::string>() : "");
        responder.resolve("null");
        return;
    }
    if (command == ANSWER_PIECE_CALL) {
        // Answered in place: this runs on the main thread, where the pieces are kept.
        const json::Value* handle = json::member(payload, "answer");
        const json::Value* index = json::member(payload, "index");
        GBytes* piece = handle != nullptr && handle->is_string() && index != nullptr && index->is_number_integer()
                            ? PiecedAnswers::instance().take(handle->get<std::string>(), index->get<std::int64_t>())
                            : nullptr;
        if (piece == nullptr) {
            responder.reject(json::Value(std::string(ERR_UNANSWERED)));
            return;
        }
        pending->resolve_piece(piece);
        g_bytes_unref(piece);
        return;
    }
    if (command.starts_with("plugin:")) {
        plugins::handle(desktop, window.label, command, payload, std::move(responder));
        return;
    }
    app::App* core = desktop.core();
    if (core == nullptr) {
        responder.reject(json::Value(dispatch::not_found_text(command)));
        return;
    }
    dispatch::dispatch_or_reject(*core, dispatch::Request{command, std::move(payload),
                                                          std::make_shared<CallingWindow>(window.label),
                                                          std::move(responder)});
}

}  // namespace platform
