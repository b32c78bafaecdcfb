#include "platform/locale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

struct LocaleCase {
    const char* name;
    uint16_t id;
};

TEST(LocaleTest, MapsLocaleNamesToLanguageIds) {
    const LocaleCase cases[] = {
        {"zh_CN.UTF-8", 0x0804}, {"zh_CN", 0x0804},      {"zh_TW.UTF-8", 0x0404},
        {"en_US.UTF-8", 0x0409}, {"en_GB.UTF-8", 0x0809}, {"en_GB@euro", 0x0809},
        {"ko_KR.UTF-8", 0x0412}, {"ja_JP.eucJP", 0x0411}, {"id_ID", 0x0421},
        {"de_DE.UTF-8", 0x0407}, {"de_AT", 0x0C07},       {"fr_FR.UTF-8", 0x040C},
        {"it_IT", 0x0410},       {"pt_BR.UTF-8", 0x0416}, {"pt_PT", 0x0816},
        {"es_ES.UTF-8", 0x0C0A}, {"es_MX", 0x080A},       {"ru_RU.KOI8-R", 0x0419},
        {"tr_TR", 0x041F},       {"vi_VN", 0x042A},       {"th_TH.UTF-8", 0x041E},
        // without territory: the language's main country
        {"de", 0x0407},          {"zh", 0x0804},          {"es", 0x0C0A},
        // a territory without a row of its own: the main country
        {"de_BE", 0x0407},
        // case and separator as Windows and careless users write them
        {"ZH_cn", 0x0804},       {"en-GB", 0x0809},
        // nothing known
        {"C", 0},                {"C.UTF-8", 0},          {"POSIX", 0},
        {"", 0},                 {"xx_YY", 0},            {"_US", 0},
    };
    for (const LocaleCase& c : cases) {
        EXPECT_EQ(platform::languageIdFromLocale(c.name), c.id) << c.name;
    }
}

// Sets or clears the three variables for one test and puts them back after it.
class ScopedLocaleEnv {
public:
    ScopedLocaleEnv() {
        for (int i = 0; i < 3; ++i) {
            if (const char* v = std::getenv(kVars[i])) m_saved[i] = v;
            unsetenv(kVars[i]);
        }
    }
    ~ScopedLocaleEnv() {
        for (int i = 0; i < 3; ++i) {
            if (m_saved[i]) setenv(kVars[i], m_saved[i]->c_str(), 1);
            else unsetenv(kVars[i]);
        }
    }
    void set(const char* var, const char* value) { setenv(var, value, 1); }

private:
    static constexpr const char* kVars[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::optional<std::string> m_saved[3];
};

TEST(LocaleTest, UserLanguageFollowsLcAllThenLcMessagesThenLang) {
    ScopedLocaleEnv env;
    EXPECT_EQ(platform::userDefaultUILanguage(), 0x0409) << "nothing set";

    env.set("LANG", "de_DE.UTF-8");
    EXPECT_EQ(platform::userDefaultUILanguage(), 0x0407);
    env.set("LC_MESSAGES", "zh_CN.UTF-8");
    EXPECT_EQ(platform::userDefaultUILanguage(), 0x0804);
    env.set("LC_ALL", "en_GB.UTF-8");
    EXPECT_EQ(platform::userDefaultUILanguage(), 0x0809);

    env.set("LC_ALL", "");  // empty counts as not set
    EXPECT_EQ(platform::userDefaultUILanguage(), 0x0804);

    env.set("LC_ALL", "C.UTF-8");  // set, but no language: English
    EXPECT_EQ(platform::userDefaultUILanguage(), 0x0409);
    env.set("LC_ALL", "xx_YY");
    EXPECT_EQ(platform::userDefaultUILanguage(), 0x0409);
}

}  // namespace
