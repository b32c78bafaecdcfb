// Texts of files written on Windows stations.
//
// Their "ANSI" code page is GB18030 (GBK for the Chinese texts), ours is UTF-8. A file text that is not valid
// UTF-8 is taken as GB18030 and turned into UTF-8, so Chinese names and paths read right; a text that is neither
// stays as it is, byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// True when text is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view text);

// text itself when it is valid UTF-8; else its GB18030 decoding as UTF-8; text itself again when it is not
// valid GB18030 either.
std::string fileTextToUtf8(std::string_view text);

}  // namespace platform
