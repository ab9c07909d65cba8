#include "platform/bridge.h"

#include "app/app_config.h"
#include "app/dispatch.h"
#include "app/entry_stream.h"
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
#include <optional>
#include <unordered_map>
#include <vector>

namespace platform {
namespace {

constexpr std::string_view ERR_UNANSWERED = "La llamada quedó sin respuesta";
constexpr const char* OPEN_HELD_FILE_INPUT = "window.__TESSARINE__ && window.__TESSARINE__.__openFileInput();";
// A large array answer goes in pieces of about this size, each its own reply, so the page
// parses one while the next is on its way.
constexpr std::size_t PIECE_BYTES = 256 * 1024;
// Pieces the page has not asked for by then are dropped: they hold decrypted entries.
constexpr guint PIECES_WITHIN_SECONDS = 5;
// Pieces of a streamed list the page asks for before it has read the ones before them.
constexpr int STREAM_AHEAD = 16;
// The one command whose answer the core can stream.
constexpr std::string_view STREAMED_COMMAND = "get_entries";

constexpr std::string_view BRIDGE_TEMPLATE = R"JS((() => {
  if (window.__TESSARINE__) return;
  const handler = window.webkit.messageHandlers.@HANDLER@;
  const listeners = new Map();
  const post = (cmd, args, stream) =>
    handler.postMessage(JSON.stringify({ cmd: String(cmd), args: args ?? {}, ...(stream && { stream }) })).catch((e) => {
      throw JSON.parse(e.message);
    });
  // The first piece comes with the reply: it is parsed while the rest, asked for at once, are
  // on their way; each is parsed as it comes, in order. With `wanted`, a caller that shows only
  // the first rows gets the pieces that hold them, one by one, and the rest are dropped unread.
  const readPieces = async ({ answer, pieces, first }, wanted) => {
    if (wanted !== undefined) {
      const out = JSON.parse(first);
      let index = 1;
      for (; index < pieces && out.length < wanted; index += 1) {
        const piece = JSON.parse(await post('@PIECE@', { answer, index }));
        for (let i = 0; i < piece.length; i += 1) out.push(piece[i]);
      }
      if (index < pieces) post('@DROP@', { answer }).catch(() => {});
      return out;
    }
    const calls = [];
    for (let index = 1; index < pieces; index += 1) calls.push(post('@PIECE@', { answer, index }));
    calls.forEach((call) => call.catch(() => {}));
    const out = JSON.parse(first);
    for (const call of calls) {
      const piece = JSON.parse(await call);
      for (let i = 0; i < piece.length; i += 1) out.push(piece[i]);
    }
    return out;
  };
  // A streamed list: pieces of entries as the core writes them, then the list's order over them.
  // Two are asked for at first, which is all a short list takes, and two more for each that
  // comes, up to @AHEAD@ ahead. Asks past the end are refused, and those refusals are not errors.
  const readStream = async (answer) => {
    const entries = [];
    const asked = [];
    let next = 0;
    const ask = () => {
      const call = post('@PIECE@', { answer, index: next++ });
      call.catch(() => {});
      asked.push(call);
    };
    ask();
    ask();
    for (;;) {
      const piece = JSON.parse(await asked.shift());
      if (!Array.isArray(piece)) {
        const { order } = piece;
        const list = new Array(order.length);
        for (let i = 0; i < order.length; i += 1) list[i] = entries[order[i]];
        return list;
      }
      for (let i = 0; i < piece.length; i += 1) entries.push(piece[i]);
      ask();
      if (asked.length < @AHEAD@) ask();
    }
  };
  // Streamed lists are read side by side but settle in the order they were answered, as lists
  // answered whole did: a short list asked for after a long one must not be overtaken by it.
  let lastStream = Promise.resolve();
  const inTurn = (read) => {
    const turn = lastStream.then(() => read);
    lastStream = turn.catch(() => {});
    return turn;
  };
  // options.first: an array answer is needed only up to that many elements; more may come.
  // Without it, a list the core can stream comes as a stream.
  const invoke = (cmd, args, options) =>
    post(cmd, args, options?.first === undefined).then((reply) => {
      if (typeof reply === 'string') return JSON.parse(reply);
      return reply.stream ? inTurn(readStream(reply.answer)) : readPieces(reply, options?.first);
    });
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
  // The web view opens a file chooser only while a user gesture is handled, and the page often
  // clicks its file input after an await (the import asks its question first). A click on a file
  // input is held back and noted with the input's extensions (the chooser is handed only its MIME
  // types); the shell then repeats it, which counts as the user's.
  let heldInput = null;
  let repeating = false;
  const openHeldInput = () => {
    const input = heldInput;
    heldInput = null;
    if (!input || !input.isConnected) return;
    repeating = true;
    try { input.click(); } finally { repeating = false; }
  };
  document.addEventListener('click', (e) => {
    const input = e.target;
    if (repeating || !(input instanceof HTMLInputElement) || input.type !== 'file') return;
    e.preventDefault();
    heldInput = input;
    invoke('@FILE_INPUT@', { accept: input.accept }).catch(() => {});
  }, true);

  const api = Object.freeze({ label: @LABEL@, invoke, listen, __emit: emit, __openFileInput: openHeldInput });
  Object.defineProperty(window, '__TESSARINE__', { value: api, writable: false, configurable: false });

  document.addEventListener('click', (e) => {
    const a = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!a || a.target !== '_blank') return;
    const href = a.href;
    if (!/^https?:/i.test(href)) return;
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

// A JS string of a JSON text, copied from our memory as the call is made.
JSCValue* string_value(JSCContext* context, std::string_view text) {
    GBytes* bytes = g_bytes_new_static(text.data(), text.size());
    JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    return value;
}

// A random handle for an answer held on the main thread until the page has taken it.
std::string new_answer_handle() {
    std::array<std::uint8_t, 16> random{};
    crypto::random_bytes(random);
    std::string handle;
    for (const auto b : random) handle += fmt::format("{:02x}", b);
    return handle;
}

// Calls `drop` with the handle after PIECES_WITHIN_SECONDS, on the main thread.
void drop_later(std::string handle, void (*drop)(const std::string&)) {
    using Later = std::pair<std::string, void (*)(const std::string&)>;
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, PIECES_WITHIN_SECONDS,
        [](gpointer data) -> gboolean {
            const auto& [held, drop_it] = *static_cast<Later*>(data);
            drop_it(held);
            return G_SOURCE_REMOVE;
        },
        new Later(std::move(handle), drop), [](gpointer data) { delete static_cast<Later*>(data); });
}

// Large array answers held on the main thread, cut into pieces, until the page has asked for
// each once by the answer's random handle; the text is wiped when the last piece is gone.
class PiecedAnswers {
public:
    static PiecedAnswers& instance() {
        static PiecedAnswers answers;
        return answers;
    }
    PiecedAnswers() = default;
    PiecedAnswers(const PiecedAnswers&) = delete;
    PiecedAnswers& operator=(const PiecedAnswers&) = delete;
    ~PiecedAnswers() {
        for (auto& [handle, stored] : answers_) OPENSSL_cleanse(stored.text.data(), stored.text.size());
    }

    // The handle and the number of pieces of an answer, cut where `cuts` says.
    std::pair<std::string, std::size_t> add(std::string text, const answer_frames::Cuts& cuts) {
        std::string handle = new_answer_handle();
        Stored stored;
        stored.text = std::move(text);
        std::size_t from = cuts.open;
        for (const std::size_t comma : cuts.commas) {
            stored.pieces.emplace_back(from, comma);
            from = comma;
        }
        stored.pieces.emplace_back(from, cuts.close);
        const std::size_t count = stored.pieces.size();
        stored.left = count;
        answers_.insert_or_assign(handle, std::move(stored));
        drop_later(handle, [](const std::string& held) { instance().forget(held); });
        return {handle, count};
    }

    // Hands piece `index` of the answer to `serve` as an array's JSON text, once; false when
    // there is no such piece (or no longer). The text is valid only during the call.
    template <class Serve>
    bool take(const std::string& handle, std::int64_t index, Serve&& serve) {
        const auto found = answers_.find(handle);
        if (found == answers_.end() || index < 0 || static_cast<std::size_t>(index) >= found->second.pieces.size()) {
            return false;
        }
        Stored& stored = found->second;
        auto& [first, last] = stored.pieces[static_cast<std::size_t>(index)];
        if (first == std::string::npos) return false;
        // The comma between two pieces is the closing bracket of the one and the opening
        // bracket of the other, written in place for whichever is served: no copy of the text.
        char* text = stored.text.data();
        text[first] = '[';
        text[last] = ']';
        serve(std::string_view(text + first, last + 1 - first));
        first = std::string::npos;
        if (--stored.left == 0) drop(found);
        return true;
    }

    // Wipes what is left of an answer; false when there is no such answer (or no longer).
    bool forget(const std::string& handle) {
        const auto found = answers_.find(handle);
        if (found == answers_.end()) return false;
        drop(found);
        return true;
    }

private:
    struct Stored {
        std::string text;
        std::vector<std::pair<std::size_t, std::size_t>> pieces;  // first and last byte (npos once served)
        std::size_t left = 0;
    };

    void drop(std::unordered_map<std::string, Stored>::iterator found) {
        OPENSSL_cleanse(found->second.text.data(), found->second.text.size());
        answers_.erase(found);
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
        auto cuts = answer_frames::cut(json_text, PIECE_BYTES);
        resolve_cut(std::move(json_text), std::move(cuts));
    }
    // An array whose writer noted the commas between its elements is cut there, unread.
    void resolve(std::string json_text, const std::vector<std::size_t>& commas) {
        auto cuts = answer_frames::cut_at(json_text, commas, PIECE_BYTES);
        resolve_cut(std::move(json_text), std::move(cuts));
    }
    // Cut where the answer was written (a worker, unless the command runs on the main thread);
    // an answer that cannot be cut goes whole.
    void resolve_cut(std::string json_text, std::optional<answer_frames::Cuts> cuts) {
        answered_ = true;
        if (cuts) {
            on_main_thread([self = shared_from_this(), text = std::move(json_text), at = std::move(*cuts)]() mutable {
                auto& answers = PiecedAnswers::instance();
                const auto [handle, pieces] = answers.add(std::move(text), at);
                JSCValue* value = jsc_value_new_object(self->context_, nullptr, nullptr);
                JSCValue* answer = jsc_value_new_string(self->context_, handle.c_str());
                JSCValue* count = jsc_value_new_number(self->context_, static_cast<double>(pieces));
                jsc_value_object_set_property(value, "answer", answer);
                jsc_value_object_set_property(value, "pieces", count);
                answers.take(handle, 0, [&](std::string_view piece) {
                    JSCValue* first = string_value(self->context_, piece);
                    jsc_value_object_set_property(value, "first", first);
                    g_object_unref(first);
                });
                webkit_script_message_reply_return_value(self->reply_, value);
                g_object_unref(count);
                g_object_unref(answer);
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
    // On the main thread: the handle of a streamed list, whose pieces the page asks for next.
    void resolve_stream(const std::string& handle) {
        answered_ = true;
        JSCValue* value = jsc_value_new_object(context_, nullptr, nullptr);
        JSCValue* answer = jsc_value_new_string(context_, handle.c_str());
        JSCValue* stream = jsc_value_new_boolean(context_, TRUE);
        jsc_value_object_set_property(value, "answer", answer);
        jsc_value_object_set_property(value, "stream", stream);
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(stream);
        g_object_unref(answer);
        g_object_unref(value);
    }
    // On the main thread: one piece of a large answer, as the JSON text it is.
    void resolve_piece(std::string_view piece) {
        answered_ = true;
        JSCValue* value = string_value(context_, piece);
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

// Streamed lists held on the main thread by a random handle: each piece from when the core has
// written it until the page takes it, once, and after the last piece the list's order. A piece
// asked for before it is written waits for it. What is left is wiped once the page has the order,
// or a little after the listing ended.
class StreamedAnswers {
public:
    static StreamedAnswers& instance() {
        static StreamedAnswers answers;
        return answers;
    }
    StreamedAnswers() = default;
    StreamedAnswers(const StreamedAnswers&) = delete;
    StreamedAnswers& operator=(const StreamedAnswers&) = delete;
    ~StreamedAnswers() {
        for (auto& [handle, stream] : streams_) wipe(stream);
    }

    std::string open() {
        std::string handle = new_answer_handle();
        streams_[handle];
        return handle;
    }

    void put(const std::string& handle, std::size_t index, std::string piece) {
        const auto found = streams_.find(handle);
        if (found != streams_.end()) {
            Stream& stream = found->second;
            if (auto waiting = stream.waiting.extract(index)) {
                waiting.mapped()->resolve_piece(piece);
            } else {
                stream.ready.insert_or_assign(index, std::move(piece));
                return;
            }
        }
        OPENSSL_cleanse(piece.data(), piece.size());
    }

    void finish(const std::string& handle, std::size_t pieces, std::string_view order) {
        const auto found = streams_.find(handle);
        if (found == streams_.end()) return;
        found->second.pieces = pieces;
        found->second.order = fmt::format(R"({{"order":{}}})", order);
        auto waiting = std::move(found->second.waiting);
        for (auto& [index, reply] : waiting)
            if (!take(handle, static_cast<std::int64_t>(index), reply)) reply->reject(unanswered());
        drop_later(handle, [](const std::string& held) { instance().forget(held); });
    }

    void fail(const std::string& handle, std::string error_json) {
        const auto found = streams_.find(handle);
        if (found == streams_.end()) return;
        for (auto& [index, reply] : found->second.waiting) reply->reject(error_json);
        found->second.waiting.clear();
        found->second.error = std::move(error_json);
        drop_later(handle, [](const std::string& held) { instance().forget(held); });
    }

    // Answers the page's ask for piece `index` now, or once it is written; false when there is no
    // such piece (or no longer).
    bool take(const std::string& handle, std::int64_t index, const std::shared_ptr<PendingReply>& reply) {
        const auto found = streams_.find(handle);
        if (found == streams_.end() || index < 0) return false;
        Stream& stream = found->second;
        const auto at = static_cast<std::size_t>(index);
        if (stream.error) {
            reply->reject(*stream.error);
            return true;
        }
        if (auto ready = stream.ready.extract(at)) {
            reply->resolve_piece(ready.mapped());
            OPENSSL_cleanse(ready.mapped().data(), ready.mapped().size());
            return true;
        }
        if (!stream.pieces) return stream.waiting.emplace(at, reply).second;
        if (at != *stream.pieces) return false;
        reply->resolve_piece(stream.order);
        wipe(stream);
        streams_.erase(found);
        return true;
    }

    bool forget(const std::string& handle) {
        const auto found = streams_.find(handle);
        if (found == streams_.end()) return false;
        for (auto& [index, reply] : found->second.waiting) reply->reject(unanswered());
        wipe(found->second);
        streams_.erase(found);
        return true;
    }

private:
    struct Stream {
        std::unordered_map<std::size_t, std::string> ready;
        std::unordered_map<std::size_t, std::shared_ptr<PendingReply>> waiting;
        std::optional<std::size_t> pieces;  // known once the listing ended
        std::string order;
        std::optional<std::string> error;
    };

    static std::string unanswered() { return json::write(json::Value(std::string(ERR_UNANSWERED))); }
    static void wipe(Stream& stream) {
        for (auto& [index, piece] : stream.ready) OPENSSL_cleanse(piece.data(), piece.size());
    }

    std::unordered_map<std::string, Stream> streams_;
};

// Starts a streamed list and answers the page's call with its handle, or refuses the call.
void stream_answer(app::App& core, const json::Value& payload, const dispatch::Responder& responder,
                   const std::shared_ptr<PendingReply>& pending) {
    auto& streams = StreamedAnswers::instance();
    const std::string handle = streams.open();
    const bool running = app::stream_entries(
        core, payload, responder,
        app::EntryStream{[handle](std::size_t index, std::string piece) {
                             on_main_thread([handle, index, piece = std::move(piece)]() mutable {
                                 StreamedAnswers::instance().put(handle, index, std::move(piece));
                             });
                         },
                         [handle](std::size_t pieces, std::string order) {
                             on_main_thread([handle, pieces, order = std::move(order)] {
                                 StreamedAnswers::instance().finish(handle, pieces, order);
                             });
                         },
                         [handle](json::Value error) {
                             on_main_thread([handle, error = json::write(error)]() mutable {
                                 StreamedAnswers::instance().fail(handle, std::move(error));
                             });
                         }});
    if (!running) {
        streams.forget(handle);
        return;
    }
    pending->resolve_stream(handle);
}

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
    script = replace_all(std::move(script), "@DROP@", ANSWER_DROP_CALL);
    script = replace_all(std::move(script), "@AHEAD@", std::to_string(STREAM_AHEAD));
    return replace_all(std::move(script), "@LABEL@", json::write(json::Value(std::string(label))));
}

std::string emit_script(std::string_view event, std::string_view payload_json) {
    return fmt::format("window.__TESSARINE__ && window.__TESSARINE__.__emit({}, {});",
                       json::write(json::Value(std::string(event))), payload_json);
}

void handle_page_message(GtkDesktop& desktop, PageWindow& window, const std::string& message,
                         WebKitScriptMessageReply* reply, JSCContext* context) {
    auto pending = std::make_shared<PendingReply>(reply, context);
    dispatch::Responder responder(
        [pending](std::string text) { pending->resolve(std::move(text)); },
        [pending](json::Value error) { pending->reject(json::write(error)); },
        [pending](std::string text, std::vector<std::size_t> commas) { pending->resolve(std::move(text), commas); });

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
        // Run from here, the repeated click counts as the user's: the chooser opens for the held input.
        webkit_web_view_evaluate_javascript(window.view, OPEN_HELD_FILE_INPUT, -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
        responder.resolve("null");
        return;
    }
    if (command == ANSWER_PIECE_CALL) {
        // Answered in place: this runs on the main thread, where the pieces are kept.
        const json::Value* handle = json::member(payload, "answer");
        const json::Value* index = json::member(payload, "index");
        const bool served =
            handle != nullptr && handle->is_string() && index != nullptr && index->is_number_integer() &&
            (PiecedAnswers::instance().take(handle->get<std::string>(), index->get<std::int64_t>(),
                                            [&](std::string_view piece) { pending->resolve_piece(piece); }) ||
             StreamedAnswers::instance().take(handle->get<std::string>(), index->get<std::int64_t>(), pending));
        if (!served) responder.reject(json::Value(std::string(ERR_UNANSWERED)));
        return;
    }
    if (command == ANSWER_DROP_CALL) {
        const json::Value* handle = json::member(payload, "answer");
        if (handle == nullptr || !handle->is_string() ||
            !(PiecedAnswers::instance().forget(handle->get<std::string>()) ||
              StreamedAnswers::instance().forget(handle->get<std::string>()))) {
            responder.reject(json::Value(std::string(ERR_UNANSWERED)));
            return;
        }
        responder.resolve("null");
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
    if (const json::Value* stream = json::member(*parsed, "stream");
        command == STREAMED_COMMAND && stream != nullptr && stream->is_boolean() && stream->get<bool>()) {
        stream_answer(*core, payload, responder, pending);
        return;
    }
    dispatch::dispatch_or_reject(*core, dispatch::Request{command, std::move(payload),
                                                          std::make_shared<CallingWindow>(window.label),
                                                          std::move(responder)});
}

}  // namespace platform
