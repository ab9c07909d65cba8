#pragma once

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace platform {

class GtkDesktop;
struct PageWindow;

inline constexpr std::string_view MESSAGE_HANDLER = "tessarine";
// Sent by the bridge script, not the page: the accept list of the file input just clicked.
inline constexpr std::string_view FILE_INPUT_CALL = "plugin:dialog|file_input";
// Sent by the bridge script: one piece of a large answer, by the handle its call was answered with.
inline constexpr std::string_view ANSWER_PIECE_CALL = "plugin:answer|piece";
// Sent by the bridge script: the pieces of a large answer not asked for are no longer wanted.
inline constexpr std::string_view ANSWER_DROP_CALL = "plugin:answer|drop";

// The script every page gets before its own scripts run: `window.__TESSARINE__` with the
// window's label, `invoke`, `listen`, plus the link, dialog and notification shims.
std::string bridge_script(std::string_view label);

// The script that hands an event to a page's listeners.
std::string emit_script(std::string_view event, std::string_view payload_json);

// One call from a page: {"cmd", "args"} as JSON text. Answered through `reply`, on the main
// thread: the result's JSON text as the value, or the error's JSON text as the error message.
void handle_page_message(GtkDesktop& desktop, PageWindow& window, const std::string& message,
                         WebKitScriptMessageReply* reply, JSCContext* context);

}  // namespace platform
