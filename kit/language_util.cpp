#include "kit/language_util.h"

#include <cstdio>
#include <exception>

#include "kit/string_utils.h"
#include "platform/locale.h"
#include "platform/profile.h"

// Stored as the product has always named its files: "fr_Fr", "es_Es" and
// "vi_VI" are file names of shipped translations, and English (United
// Kingdom) uses the "en_US" file.
const LanguageInfo LanguageTable[15] = {
    {0x0804, "CN", "zh", "zh_CN"}, {0x0409, "US", "en", "en_US"}, {0x0412, "KR", "ko", "ko_KR"},
    {0x0411, "JP", "ja", "ja_JP"}, {0x0421, "ID", "en", "en_ID"}, {0x0407, "DE", "de", "de_DE"},
    {0x040C, "FR", "fr", "fr_Fr"}, {0x0410, "IT", "it", "it_IT"}, {0x0416, "BR", "pt", "pt_BR"},
    {0x0C0A, "ES", "es", "es_Es"}, {0x0419, "RU", "ru", "ru_RU"}, {0x041F, "TR", "tr", "tr_TR"},
    {0x042A, "VI", "vi", "vi_VI"}, {0x041E, "TH", "en", "en_TH"}, {0x0809, "GB", "en", "en_US"},
};

namespace {

const char kLanguageFolder[] = "./language";
const char kSection[] = "String";
const char kEnglishLocale[] = "en_US";
const int kMainDialogId = 102;
const size_t kStringBufferSize = 260;
const size_t kDialogTextBufferSize = 1000;

std::string languageFilePath(const std::string& prefix, const std::string& locale) {
    std::string path = std::string(kLanguageFolder) + "/lang_";
    if (!prefix.empty()) path += prefix + "_";
    return path + locale + ".ini";
}

// A file whose existence cannot be told (a folder on the way that may not be
// searched) counts as missing.
bool languageFileExists(const std::string& path) {
    try {
        return fileExists(path);
    } catch (const std::exception&) {
        return false;
    }
}

// An empty file for the operator to fill in. An existing file is never
// emptied, also when it appeared after the test for it.
void createEmptyLanguageFile(const std::string& path) {
    createDirectories(kLanguageFolder);
    if (std::FILE* file = std::fopen(path.c_str(), "wx")) std::fclose(file);
}

// The file of locale with prefix, or, when it is missing, the English file of
// the same form after creating the missing one empty.
std::string chooseLanguageFile(const std::string& prefix, const std::string& locale) {
    const std::string path = languageFilePath(prefix, locale);
    if (languageFileExists(path)) return path;
    createEmptyLanguageFile(path);
    return languageFilePath(prefix, kEnglishLocale);
}

}  // namespace

LanguageUtil& LanguageUtil::getInstance() {
    static LanguageUtil instance;
    return instance;
}

LanguageUtil::LanguageUtil() {
    std::string country, language, locale;
    getSystemLanguage(country, language, locale);
    setLangFile(chooseLanguageFile(m_prefix, locale));
}

LanguageUtil::~LanguageUtil() = default;

void LanguageUtil::getSystemLanguage(std::string& country, std::string& language, std::string& locale) {
    const uint16_t id = platform::userDefaultUILanguage();
    for (const LanguageInfo& row : LanguageTable) {
        if (row.langId == id) {
            country = row.country;
            language = row.language;
            locale = row.locale;
            return;
        }
    }
    country = "US";
    language = "en";
    locale = kEnglishLocale;
}

void LanguageUtil::setLanguage(std::string locale) {
    bool known = false;
    for (const LanguageInfo& row : LanguageTable) known = known || locale == row.locale;
    if (!known) locale = kEnglishLocale;
    setLangFile(chooseLanguageFile(m_prefix, locale));
}

void LanguageUtil::translateDialog(TranslatableDialog* dlg) {
    if (dlg == nullptr) return;
    for (int id : dlg->childControlIds()) {
        const std::string key = "IDD" + std::to_string(kMainDialogId) + "_" + std::to_string(id);
        const std::string text = readString(key, "", kDialogTextBufferSize);
        if (!text.empty()) dlg->setControlText(id, text);
    }
}

std::string LanguageUtil::getString(std::string key) {
    return readString(key, key, kStringBufferSize);
}

std::string LanguageUtil::getLangFile() const {
    std::lock_guard<std::mutex> lock(m_langFileMutex);
    return m_langFile;
}

std::string LanguageUtil::readString(const std::string& key, const std::string& def, size_t size) const {
    // The file is read outside the lock: only the path is shared.
    return platform::profile::getString(getLangFile(), kSection, key, def, size);
}

void LanguageUtil::setLangFile(std::string path) {
    std::lock_guard<std::mutex> lock(m_langFileMutex);
    m_langFile = std::move(path);
}
