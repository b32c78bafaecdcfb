// The user's interface language, as a Windows language identifier.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

// Windows language identifiers (LANGID) that this layer reports.
constexpr uint16_t LANGID_ENGLISH_US = 0x0409;

// Language identifier of a POSIX locale name such as "zh_CN.UTF-8", "en_GB@euro"
// or "de": the language (case ignored) with its territory when one is given
// ("_" or "-" before it, case ignored), without codeset and modifier. A name
// without territory takes the language's main country ("de" is 0x0407). Returns
// 0 for "C", "POSIX", an empty name and languages this layer does not know.
uint16_t languageIdFromLocale(std::string_view name);

// The user's default interface language: the first of LC_ALL, LC_MESSAGES and
// LANG that is set and not empty names the locale, as the C library chooses
// the locale of its messages. When none is set, or the name maps to no known
// language ("C", "POSIX", an unknown language), the answer is English (United
// States), 0x0409, the language of a system that has no locale set.
uint16_t userDefaultUILanguage();

}  // namespace platform
