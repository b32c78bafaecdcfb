/*
 * Maps a locale name such as "de_AT.UTF-8" to a 16-bit language ID through a fixed table, and
 * picks the user's UI language from the first set locale variable, falling back to US English.
 */
#include "platform/locale.h"

#include <cstdlib>
#include <string>

namespace platform {
namespace {

struct LocaleLangId {
    const char* language;   // ISO 639-1, lower case
    const char* territory;  // ISO 3166-1, upper case; "" for the language's main country
    uint16_t id;
};

// The first row of a language is its main country, taken for a name without
// territory or with a territory that has no row of its own.
constexpr LocaleLangId kLocaleLangIds[] = {
    {"zh", "CN", 0x0804}, {"zh", "TW", 0x0404}, {"zh", "HK", 0x0C04}, {"zh", "SG", 0x1004},
    {"zh", "MO", 0x1404},
    {"en", "US", 0x0409}, {"en", "GB", 0x0809}, {"en", "AU", 0x0C09}, {"en", "CA", 0x1009},
    {"en", "NZ", 0x1409}, {"en", "IE", 0x1809}, {"en", "ZA", 0x1C09}, {"en", "IN", 0x4009},
    {"en", "SG", 0x4809},
    {"ko", "KR", 0x0412},
    {"ja", "JP", 0x0411},
    {"id", "ID", 0x0421},
    {"de", "DE", 0x0407}, {"de", "CH", 0x0807}, {"de", "AT", 0x0C07}, {"de", "LU", 0x1007},
    {"de", "LI", 0x1407},
    {"fr", "FR", 0x040C}, {"fr", "BE", 0x080C}, {"fr", "CA", 0x0C0C}, {"fr", "CH", 0x100C},
    {"fr", "LU", 0x140C},
    {"it", "IT", 0x0410}, {"it", "CH", 0x0810},
    {"pt", "BR", 0x0416}, {"pt", "PT", 0x0816},
    {"es", "ES", 0x0C0A}, {"es", "MX", 0x080A}, {"es", "CO", 0x240A}, {"es", "AR", 0x2C0A},
    {"es", "CL", 0x340A}, {"es", "US", 0x540A},
    {"ru", "RU", 0x0419},
    {"tr", "TR", 0x041F},
    {"vi", "VN", 0x042A},
    {"th", "TH", 0x041E},
    {"nl", "NL", 0x0413}, {"nl", "BE", 0x0813},
    {"pl", "PL", 0x0415},
    {"uk", "UA", 0x0422},
    {"ar", "SA", 0x0401},
    {"he", "IL", 0x040D},
    {"ms", "MY", 0x043E},
};

// Changes only ASCII letters; every other byte, UTF-8 included, is copied unchanged.
std::string asciiCase(std::string_view text, bool upper) {
    std::string out(text);
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

uint16_t languageIdFromLocale(std::string_view name) {
    // Drops codeset and modifier, so "de_AT.UTF-8@euro" becomes "de_AT"; with neither, npos keeps
    // the whole name.
    name = name.substr(0, name.find_first_of(".@"));
    const size_t sep = name.find_first_of("_-");
    // The language is the text before the first '_' or '-', lower-cased, and the territory the
    // rest, upper-cased: "pt-br" gives "pt" and "BR".
    const std::string language = asciiCase(name.substr(0, sep), false);
    const std::string territory =
        sep == std::string_view::npos ? std::string() : asciiCase(name.substr(sep + 1), true);
    // An empty name, or one that starts with a separator, gives 0.
    if (language.empty()) return 0;

    uint16_t mainCountry = 0;
    // An exact territory match returns at once; otherwise the language's first row is kept, so
    // "de_BE" gives 0x0407 and an unknown language 0.
    for (const LocaleLangId& row : kLocaleLangIds) {
        if (language != row.language) continue;
        if (territory == row.territory) return row.id;
        if (mainCountry == 0) mainCountry = row.id;
    }
    return mainCountry;
}

uint16_t userDefaultUILanguage() {
    // LC_ALL outranks LC_MESSAGES, which outranks LANG, as POSIX orders them.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(var);
        if (value == nullptr || *value == '\0') continue;
        const uint16_t id = languageIdFromLocale(value);
        // Only the first non-empty variable counts: "C" maps to nothing and gives US English
        // without trying the next one.
        return id != 0 ? id : LANGID_ENGLISH_US;
    }
    return LANGID_ENGLISH_US;
}

}  // namespace platform
