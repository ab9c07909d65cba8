#pragma once

#include <string>
#include <string_view>

// Unicode text helpers shared by the vault, the importers, the extension bridge and the
// cloud layer (ICU underneath).
namespace text {

// Unicode lower case (full mapping, locale-independent) of UTF-8 text.
std::string lower_unicode(std::string_view text);
// The bytes as UTF-8 text, invalid sequences as U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The text without Unicode white space (the White_Space property) at either end; trimming
// stops at the first byte that is not valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace text
