#include "platform/bridge.h"

#include "app/app_config.h"
#include "app/dispatch.h"
#include "common/json.h"
#include "platform/desktop.h"
#include "platform/dialogs.h"
#include "platform/plugins.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>

namespace platform {
namespace {

constexpr std::string_view BRIDGE_TEMPLATE = R"JS((() => {
  if (window.__TESSARINE__) return;
  const handler = window.webkit.messageHandlers.@HANDLER@;
  const listeners = new Map();
  const invoke = (cmd, args) =>
    handler.postMessage(JSON.stringify({ cmd: String(cmd), args: args ?? {} })).then(
      (reply) => JSON.parse(reply),
      (e) => { throw JSON.parse(e.message); });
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

// Holds the page's pending call until it is answered; the WebKit objects are released on
// the main thread whichever thread drops the last reference.
class PendingReply : public std::enable_shared_from_this<PendingReply> {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() {
        on_main_thread([reply = reply_, context = context_, answered = answered_.load()] {
            if (!answered) fail(reply, json::write(json::Value("La llamada quedó sin respuesta")));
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
        on_main_thread([self = shared_from_this(), text = std::move(json_text)] {
            JSCValue* value = jsc_value_new_string(self->context_, text.c_str());
            webkit_script_message_reply_return_value(self->reply_, value);
            g_object_unref(value);
        });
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
