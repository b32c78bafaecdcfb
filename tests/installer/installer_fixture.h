/*
 * Builds a test world for the driver manager. SetUp points POS_VKR_STATE at a state folder inside
 * the test's temporary folder, copies the test driver database in as "db", creates a window whose
 * handler turns the installer's posted messages into Notification records, and installs a
 * recording dialog presenter; TearDown undoes each step. Posted messages reach the handler only
 * when the queue is pumped, so tests read them through Notes. InstallerLog and LogTexts read back
 * what the installer wrote to its day files.
 */
#pragma once
// Fixture of the driver manager tests: a temporary working folder and state folder (POS_VKR_STATE), the
// test driver database copied in as "db/", a window that records the installer's notifications and a dialog
// presenter that records message boxes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "installer/driver_manager.h"
#include "platform/dialogs.h"
#include "platform/drivers.h"
#include "platform/messages.h"
#include "tests/installer/installer_test_util.h"

namespace installer_test {

// The installer posts every notification with this message number, and the wParam tells its kind.
constexpr uint32_t kNotifyMsg = platform::WM_USER + 100;
// The window message number of WM_CLOSE; each arrival is counted in m_closes.
constexpr uint32_t kWmClose = 0x0010;

struct Notification {
    int kind;   // the wParam: 0 text, 1 progress, 2 alert
    std::string text;
    int percent = 0;
    bool operator==(const Notification&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Notification& n)
{
    return out << "{" << n.kind << ", \"" << n.text << "\", " << n.percent << "}";
}

class InstallerFixture : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        // The old value is saved so that TearDown can restore it, or remove the variable if it was
        // unset.
        const char* old = std::getenv("POS_VKR_STATE");
        m_hadState = old != nullptr;
        if (old)
            m_oldState = old;
        m_state = (Dir() / "state").string();
        setenv("POS_VKR_STATE", m_state.c_str(), 1);
        std::filesystem::copy(std::string(POS_SOURCE_DIR) + "/tests/installer/data", "db",
                              std::filesystem::copy_options::recursive);
        m_window = platform::Window::create([this](uint32_t msg, platform::WPARAM w, platform::LPARAM l) {
            if (msg == kWmClose) {
                ++m_closes;
            } else if (msg == kNotifyMsg && w == 0) {
                // Kind 0 carries a text that the sender keeps, so it is copied here.
                m_notes.push_back({0, reinterpret_cast<const char*>(l)});
            } else if (msg == kNotifyMsg && w == 1) {
                // Kind 1 points at a CStatus, whose text and percent are copied out.
                const auto* status = reinterpret_cast<const CStatus*>(l);
                m_notes.push_back({1, status->m_strText, status->m_nPercent});
            } else if (msg == kNotifyMsg && w == 2) {
                // Kind 2 hands over a heap array made with new[]; the handler owns it and frees it
                // after copying.
                char* text = reinterpret_cast<char*>(l);
                m_notes.push_back({2, text});
                delete[] text;
            }
            return platform::LRESULT(0);
        });
        CDriverManager::SetHWNDandMSG(m_window, kNotifyMsg);
        m_presenter = std::make_shared<platform::RecordingDialogPresenter>();
        platform::setDialogPresenter(m_presenter);
    }

    void TearDown() override
    {
        platform::setDialogPresenter(nullptr);
        // The notification target is cleared before the window closes, so nothing more is posted
        // to it.
        CDriverManager::SetHWNDandMSG(nullptr, kNotifyMsg);
        m_window->close();
        if (m_hadState)
            setenv("POS_VKR_STATE", m_oldState.c_str(), 1);
        else
            unsetenv("POS_VKR_STATE");
        TempDirTest::TearDown();
    }

    // Posted notifications arrive when the test thread serves its queue.
    std::vector<Notification> Notes()
    {
        platform::pumpPending();
        return m_notes;
    }

    // Every line the installer logged (its day files in the working folder), in order.
    std::string InstallerLog() const
    {
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(Dir())) {
            const std::string name = entry.path().filename().string();
            // Only names of eight digits plus ".log" are day files, and sorting those names puts
            // them in date order.
            if (std::regex_match(name, std::regex("[0-9]{8}\\.log")))
                files.push_back(entry.path().string());
        }
        std::sort(files.begin(), files.end());
        std::string all;
        for (const auto& file : files)
            all += ReadFile(file);
        return all;
    }
    // The logged texts without time stamps and tags.
    std::vector<std::string> LogTexts() const
    {
        std::vector<std::string> texts;
        const std::string log = InstallerLog();
        // Matches the 30-byte stamp and [ERROR] tag that start each error line; lines of other
        // levels are not split out and stay inside the preceding text.
        const std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[ERROR\]   )");
        auto begin = std::sregex_iterator(log.begin(), log.end(), line);
        std::vector<size_t> starts;
        for (auto it = begin; it != std::sregex_iterator(); ++it)
            starts.push_back(static_cast<size_t>(it->position()) + it->length());
        for (size_t i = 0; i < starts.size(); ++i) {
            // Each text runs up to the next match, whose stamp starts 30 bytes before that match's
            // text; the last text runs to the end of the log.
            const size_t end = i + 1 < starts.size() ? starts[i + 1] - 30 : log.size();
            texts.push_back(log.substr(starts[i], end - starts[i]));
        }
        return texts;
    }

    // Gives amd64 when the process reports running under WOW64, and x86 otherwise.
    static std::string Arch() { return platform::drivers::isWow64Process() ? "amd64" : "x86"; }
    // Gives a path inside the state folder's windows folder; for example, Windows("/inf") is
    // m_state + "/windows/inf".
    std::string Windows(const std::string& rest = "") const { return m_state + "/windows" + rest; }

    std::string m_state;
    platform::WindowPtr m_window;
    std::shared_ptr<platform::RecordingDialogPresenter> m_presenter;
    std::vector<Notification> m_notes;
    int m_closes = 0;

private:
    bool m_hadState = false;
    std::string m_oldState;
};

} // namespace installer_test
