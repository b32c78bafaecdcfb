/*
 * Checks LanguageUtil, which picks a translation file under ./language from a locale and reads
 * strings from its [String] section, and its translateDialog, which sets dialog control texts from
 * it. Each test runs in a fresh folder with LC_ALL, LC_MESSAGES and LANG saved and cleared first
 * and restored after, then sets LANG for the system-language lookup. File names are
 * lang_<prefix>_<locale>.ini, or lang_<locale>.ini with an empty m_prefix. The last test calls
 * getString on one thread while another keeps switching the language.
 */
#include "kit/language_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/kit/scoped_work_dir.h"

namespace {

namespace fs = std::filesystem;

const char kZhStart[] = "\xe5\xbc\x80\xe5\xa7\x8b";  // "开始"

// Runs each test in a fresh working folder with the locale variables of the
// test, and puts both back afterwards.
class LanguageUtilTest : public ::testing::Test {
protected:
    // Clearing all three leaves only the LANG each test sets, so values from the outer environment
    // can't change the outcome.
    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
            if (const char* v = std::getenv(kVars[i])) m_savedEnv[i] = v;
            unsetenv(kVars[i]);
        }
    }
    void TearDown() override {
        for (int i = 0; i < 3; ++i) {
            // A variable that was unset stays unset rather than becoming empty; the optional tells
            // the two apart.
            if (m_savedEnv[i]) setenv(kVars[i], m_savedEnv[i]->c_str(), 1);
            else unsetenv(kVars[i]);
        }
    }
    void writeLanguageFile(const std::string& name, const std::string& text) {
        fs::create_directories(m_dir / "language");
        std::ofstream(m_dir / "language" / name, std::ios::binary) << text;
    }
    // True only for an existing regular file of zero bytes, the form in which missing language
    // files are created.
    bool languageFileIsEmpty(const std::string& name) const {
        const fs::path p = m_dir / "language" / name;
        return fs::is_regular_file(p) && fs::file_size(p) == 0;
    }

    static constexpr const char* kVars[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::optional<std::string> m_savedEnv[3];
    ScopedWorkDir m_workDir{"language_util_test"};
    const fs::path m_dir = m_workDir.path();
};

// LANG maps through a fixed table to country, language and file locale: en_GB uses en_US, th_TH
// and id_ID use English with their own suffix, vi_VN gives country VI, and anything outside the
// table, zh_TW and C included, gives US, en, en_US. Spellings such as "fr_Fr" come back exactly.
TEST_F(LanguageUtilTest, SystemLanguageComesFromTheTable) {
    const struct {
        const char* lang;
        const char* country;
        const char* language;
        const char* locale;
    } cases[] = {
        {"zh_CN.UTF-8", "CN", "zh", "zh_CN"},
        {"en_GB.UTF-8", "GB", "en", "en_US"},  // English (United Kingdom) uses the US file
        {"fr_FR.UTF-8", "FR", "fr", "fr_Fr"},
        {"es_ES.UTF-8", "ES", "es", "es_Es"},
        {"vi_VN", "VI", "vi", "vi_VI"},
        {"th_TH.UTF-8", "TH", "en", "en_TH"},
        {"id_ID", "ID", "en", "en_ID"},
        {"nl_NL.UTF-8", "US", "en", "en_US"},  // not in the table
        {"zh_TW.UTF-8", "US", "en", "en_US"},
        {"C.UTF-8", "US", "en", "en_US"},
    };
    for (const auto& c : cases) {
        setenv("LANG", c.lang, 1);
        std::string country, language, locale;
        LanguageUtil::getSystemLanguage(country, language, locale);
        EXPECT_EQ(country, c.country) << c.lang;
        EXPECT_EQ(language, c.language) << c.lang;
        EXPECT_EQ(locale, c.locale) << c.lang;
    }
}

// The constructor takes the system locale, creates the missing lang_zh_CN.ini empty (no prefix
// yet) and falls back to English; once the Chinese file has content, a new instance reads it.
TEST_F(LanguageUtilTest, ConstructorCreatesTheMissingUnprefixedFileAndReadsEnglish) {
    setenv("LANG", "zh_CN.UTF-8", 1);
    LanguageUtil missing;
    EXPECT_EQ(missing.m_prefix, "");
    EXPECT_TRUE(languageFileIsEmpty("lang_zh_CN.ini"));
    EXPECT_EQ(missing.getLangFile(), "./language/lang_en_US.ini");

    writeLanguageFile("lang_zh_CN.ini", std::string("[String]\r\nStart=") + kZhStart + "\r\n");
    LanguageUtil present;
    EXPECT_EQ(present.getLangFile(), "./language/lang_zh_CN.ini");
    EXPECT_EQ(present.getString("Start"), kZhStart);
}

// An existing file is used as is, de_DE included. Missing zh_CN and ko_KR files are created empty
// while the English file is named; "fr_FR" matches no table entry because case counts, so English
// is chosen and its file created; an empty locale names English and creates nothing.
TEST_F(LanguageUtilTest, SetLanguageChoosesTheFile) {
    setenv("LANG", "en_US.UTF-8", 1);
    writeLanguageFile("lang_pos_vkr_fr_Fr.ini", "[String]\r\nStart=D\xc3\xa9marrer\r\n");
    writeLanguageFile("lang_pos_vkr_de_DE.ini", "[String]\r\n");
    const struct {
        const char* prefix;
        const char* locale;
        const char* file;     // chosen
        const char* created;  // created empty, or nullptr
    } cases[] = {
        {"pos_vkr", "fr_Fr", "./language/lang_pos_vkr_fr_Fr.ini", nullptr},
        {"pos_vkr", "de_DE", "./language/lang_pos_vkr_de_DE.ini", nullptr},
        // not in the table (case counts): English
        {"pos_vkr", "fr_FR", "./language/lang_pos_vkr_en_US.ini", "lang_pos_vkr_en_US.ini"},
        {"pos_vkr", "", "./language/lang_pos_vkr_en_US.ini", nullptr},
        // missing: created empty, and the English file used even when absent
        {"pos_vkr", "zh_CN", "./language/lang_pos_vkr_en_US.ini", "lang_pos_vkr_zh_CN.ini"},
        {"", "ko_KR", "./language/lang_en_US.ini", "lang_ko_KR.ini"},
    };
    LanguageUtil util;
    for (const auto& c : cases) {
        util.m_prefix = c.prefix;
        util.setLanguage(c.locale);
        EXPECT_EQ(util.getLangFile(), c.file) << c.locale;
        if (c.created) {
            EXPECT_TRUE(languageFileIsEmpty(c.created)) << c.created;
        }
    }
    // No file appears under the unmatched spelling fr_FR, nor a prefixed ko_KR file, which was
    // asked for with no prefix.
    EXPECT_FALSE(fs::exists(m_dir / "language" / "lang_pos_vkr_fr_FR.ini"));
    EXPECT_FALSE(fs::exists(m_dir / "language" / "lang_pos_vkr_ko_KR.ini"));
    // the French file was not touched
    util.m_prefix = "pos_vkr";
    util.setLanguage("fr_Fr");
    EXPECT_EQ(util.getString("Start"), "D\xc3\xa9marrer");
}

// Keys are found without regard to case; a missing key, or a missing file, gives the key back,
// while an empty value gives "".
TEST_F(LanguageUtilTest, GetStringFallsBackToTheKey) {
    setenv("LANG", "en_US.UTF-8", 1);
    std::string cutText;
    while (cutText.size() + 3 <= 259) cutText += kZhStart;  // 258 bytes of "开始开..."
    writeLanguageFile("lang_pos_vkr_zh_CN.ini", std::string("[String]\r\nStart=") + kZhStart +
                                                    "\r\nEmpty=\r\nLong=" + cutText + kZhStart + "\r\n");
    LanguageUtil util;
    util.m_prefix = "pos_vkr";
    util.setLanguage("zh_CN");
    EXPECT_EQ(util.getString("Start"), kZhStart);
    EXPECT_EQ(util.getString("start"), kZhStart) << "keys without regard to case";
    EXPECT_EQ(util.getString("Stop"), "Stop");
    EXPECT_EQ(util.getString("Empty"), "");
    EXPECT_EQ(util.getString("Long"), cutText) << "259 bytes at most, cut on a character";

    util.setLanguage("en_US");  // neither the file nor its English fallback exists
    EXPECT_EQ(util.getString("Start"), "Start");
}

// Starts from the controls' own texts and records, by control id, every text set on it.
class FakeDialog : public TranslatableDialog {
public:
    std::vector<int> childControlIds() const override { return {1000, 1001, 1055, 1058}; }
    void setControlText(int id, const std::string& text) override { texts[id] = text; }
    std::map<int, std::string> texts = {{1000, "Start"}, {1001, "COM"}, {1055, "auto"}, {1058, "Choose"}};
};

// Keys have the form IDD102_<control id> for this dialog, so IDD100_1055 is ignored. An empty
// value leaves the control's text, unlike getString, and long text is cut to 999 bytes; a null
// dialog is accepted.
TEST_F(LanguageUtilTest, TranslateDialogReadsTheControlsKeys) {
    setenv("LANG", "en_US.UTF-8", 1);
    const std::string longText(1200, 'y');
    writeLanguageFile("lang_pos_vkr_zh_CN.ini",
                      std::string("[String]\r\nIDD102_1000=") + kZhStart + "\r\nIDD102_1001=\r\nIDD102_1058=" +
                          longText + "\r\nIDD100_1055=wrong dialog\r\n");
    LanguageUtil util;
    util.m_prefix = "pos_vkr";
    util.setLanguage("zh_CN");
    FakeDialog dlg;
    util.translateDialog(&dlg);
    EXPECT_EQ(dlg.texts[1000], kZhStart);
    EXPECT_EQ(dlg.texts[1001], "COM") << "an empty value leaves the control";
    EXPECT_EQ(dlg.texts[1055], "auto") << "missing key leaves the control";
    EXPECT_EQ(dlg.texts[1058], longText.substr(0, 999));
    EXPECT_EQ(util.getString("IDD102_1001"), "") << "but getString gives the empty value";
    util.translateDialog(nullptr);
}

// The failed query is treated like a missing file: the Chinese file can't be created, the English
// name is used, and getString returns the key.
TEST_F(LanguageUtilTest, AFileThatCannotBeQueriedCountsAsMissing) {
    setenv("LANG", "en_US.UTF-8", 1);
    // "language" is a link to itself: looking below it fails with ELOOP.
    fs::create_symlink("language", m_dir / "language");
    LanguageUtil util;
    util.m_prefix = "pos_vkr";
    util.setLanguage("zh_CN");
    EXPECT_EQ(util.getLangFile(), "./language/lang_pos_vkr_en_US.ini");
    EXPECT_EQ(util.getString("Start"), "Start");
}

class LanguageUtilThreadedTest : public LanguageUtilTest {};

// While setLanguage swaps 500 times, getString on the other thread must always see one whole
// language, never an empty or mixed result; the last call (i=499, odd) leaves zh_CN.
TEST_F(LanguageUtilThreadedTest, GetStringWhileSetLanguageRunsOnAnotherThread) {
    setenv("LANG", "en_US.UTF-8", 1);
    writeLanguageFile("lang_pos_vkr_zh_CN.ini", std::string("[String]\r\nStart=") + kZhStart + "\r\n");
    writeLanguageFile("lang_pos_vkr_en_US.ini", "[String]\r\nStart=Start\r\n");
    LanguageUtil util;
    util.m_prefix = "pos_vkr";
    util.setLanguage("zh_CN");

    std::atomic<bool> done{false};
    std::thread listener([&] {
        while (!done.load()) {
            const std::string text = util.getString("Start");
            ASSERT_TRUE(text == kZhStart || text == "Start") << text;
        }
    });
    for (int i = 0; i < 500; ++i) util.setLanguage(i % 2 ? "zh_CN" : "en_US");
    done = true;
    listener.join();
    EXPECT_EQ(util.getLangFile(), "./language/lang_pos_vkr_zh_CN.ini");
}

}  // namespace
