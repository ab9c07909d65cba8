#pragma once

#include "app/dispatch.h"
#include "common/json.h"

#include <string_view>

namespace platform {
class GtkDesktop;
}

// The shell's own commands ("plugin:app|version", "plugin:updater|check", …), each accepted
// only when the calling window's label is granted it.
namespace platform::plugins {

inline constexpr std::string_view EVENT_UPDATER_PROGRESS = "plugin:updater|progress";

void handle(GtkDesktop& desktop, std::string_view label, std::string_view command, const json::Value& args,
            dispatch::Responder responder);

}  // namespace platform::plugins
