#pragma once
// A window on the test thread that records every progress record a device object sends it, for the fixtures of
// the download protocol tests. A fixture derives from RecordWindow next to ::testing::Test, opens the window in
// SetUp and hands `window` to the device object as its notify window.

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/messages.h"
#include "protocols/download_status.h"

struct ProgressRecord {
    int state;
    int result;
    int progress;
    std::string text;
    bool operator==(const ProgressRecord&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ProgressRecord& r)
{
    return os << "(" << r.state << ", " << r.result << ", " << r.progress << ", \"" << r.text << "\")";
}

class RecordWindow {
protected:
    // Opens `window` on the calling thread: each WM_DOWNLOAD_STATUS it gets is taken (and freed), appended to
    // `records` and then handed to `onRecord` when one is set.
    void OpenRecordWindow()
    {
        window = platform::Window::create([this](uint32_t msg, platform::WPARAM, platform::LPARAM l) -> platform::LRESULT {
            if (msg != WM_DOWNLOAD_STATUS)
                return 0;
            auto* s = reinterpret_cast<DownloadStatus*>(l);
            records.push_back({s->nState, s->nResult, s->nProgress, s->szText});
            delete s;
            if (onRecord)
                onRecord(records.back());
            return 1;
        });
    }

    // The records of one state, in order.
    std::vector<ProgressRecord> RecordsOf(int state) const
    {
        std::vector<ProgressRecord> out;
        for (const ProgressRecord& r : records)
            if (r.state == state)
                out.push_back(r);
        return out;
    }

    platform::WindowPtr window;
    std::vector<ProgressRecord> records;
    std::function<void(const ProgressRecord&)> onRecord;
};
