#pragma once
// The real main window with its scatter folder, for tests of what the station loads when image files change: the
// items' state, real writers that hold a file open, and the one image a job on slot 1 flashed.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/sim/terminal_sim.h"
#include "tests/station/scatter_fixture.h"

namespace station_test {

inline Bytes ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A writer that holds its file open between its writes, as a copy or an editor saving in pieces does.
class HeldWriter {
public:
    explicit HeldWriter(const std::string& path) : m_fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)) {}
    ~HeldWriter() { Close(); }
    bool IsOpen() const { return m_fd >= 0; }
    bool Write(const Bytes& bytes) const
    {
        return ::write(m_fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    void Close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

class ReloadTest : public ScatterDialogTest {
protected:
    // The texts of the message boxes shown so far (file dialogs left out).
    std::vector<std::string> MessageBoxTexts() const
    {
        std::vector<std::string> texts;
        for (const auto& call : m_dialogs->calls())
            if (call.kind == platform::RecordingDialogPresenter::Call::Kind::MessageBox)
                texts.push_back(call.box.text);
        return texts;
    }
    // A plain serial unit that takes a boot image of `boot`'s length.
    static sim::TerminalConfig UnitFor(const Bytes& boot, const std::string& serial = "PLAIN1",
                                       const std::string& location = "1-1")
    {
        auto cfg = sim::TerminalConfig::PlainCom(sim::RomChip::MH1903S, serial, location);
        cfg.bootLength = static_cast<uint32_t>(boot.size());
        return cfg;
    }
    // The item of that name and boot type.
    static std::shared_ptr<CDownloadParam> Item(const std::string& name)
    {
        for (const auto& item : GetDownloadParams())
            if (item->m_strName == name)
                return item;
        return nullptr;
    }
    static int64_t LoadTime(const std::shared_ptr<CDownloadParam>& item)
    {
        std::lock_guard<std::mutex> lock(DownloadParamsMutex());
        return item->m_loadTime;
    }
    static bool Marked(const std::shared_ptr<CDownloadParam>& item)
    {
        std::lock_guard<std::mutex> lock(DownloadParamsMutex());
        return item->m_bNeedReload;
    }
    static Bytes BootImage(const std::shared_ptr<CDownloadParam>& item)
    {
        std::lock_guard<std::mutex> lock(DownloadParamsMutex());
        const BootInfo& info = item->m_bootInfo;
        return info.image ? Bytes(info.image.get(), info.image.get() + info.length) : Bytes();
    }
    static Bytes Data(const std::shared_ptr<CDownloadParam>& item)
    {
        std::lock_guard<std::mutex> lock(DownloadParamsMutex());
        return item->Data();
    }

    size_t LogCount(const std::string& what) const { return Count(LogText(), what); }

    // Waits for the job of slot 1 to end: it passed, and `unit` got one image in its SP stage, which is returned
    // (empty otherwise).
    Bytes ImageOfTheJobOnSlot1(const sim::TerminalSim& unit)
    {
        EXPECT_TRUE(PumpUntil(
            [&] {
                const auto color = StatusColor(1);
                return (color == station::kColorPass || color == station::kColorFail) && !Worker(1).IsTaken();
            },
            60000));
        EXPECT_EQ(StatusColor(1), station::kColorPass) << StatusText(1);
        const auto images = unit.images();
        EXPECT_EQ(images.size(), 1u);
        return images.size() == 1 ? images[0].bytes : Bytes();
    }
};

}  // namespace station_test
