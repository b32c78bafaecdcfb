/*
 * Keeps one replaceable beep function behind a mutex. MessageBeep copies the function under the
 * lock and calls the copy, or rings the terminal bell on stderr when it is empty.
 */
#include "station/message_beep.h"

#include <cstdio>
#include <mutex>

namespace station {

namespace {

std::mutex& BeepMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::function<void()>& Beep()
{
    static std::function<void()> beep;
    return beep;
}

}  // namespace

void MessageBeep()
{
    // The copy runs after the lock is released, so a beep function may call SetMessageBeep without
    // deadlocking.
    std::function<void()> beep;
    {
        std::lock_guard<std::mutex> lock(BeepMutex());
        beep = Beep();
    }
    if (beep) {
        beep();
        return;
    }
    std::fputc('\a', stderr);
    std::fflush(stderr);
}

void SetMessageBeep(std::function<void()> beep)
{
    std::lock_guard<std::mutex> lock(BeepMutex());
    Beep() = std::move(beep);
}

}  // namespace station
