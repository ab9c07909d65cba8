#pragma once

#include <functional>
#include <string_view>

// Diagnostic lines. Nothing is written until a sink is installed.
namespace diag {

using Sink = std::function<void(std::string_view level, std::string_view target, std::string_view text)>;
void set_sink(Sink sink);
void write(std::string_view level, std::string_view target, std::string_view text);

}  // namespace diag
