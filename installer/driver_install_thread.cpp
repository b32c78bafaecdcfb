/*
 * Runs one driver-installer action chosen by the mode a thread was started with. It loads the
 * database, performs the action, logs any escaping exception at error level and returns 0.
 */
#include "installer/driver_install_thread.h"

#include <cstdint>
#include <exception>
#include <list>
#include <string>

#include "installer/driver_manager.h"
#include "kit/loger.h"

uint32_t DriverInstallThreadProc(void* pMode)
{
    // The mode is the pointer's own value, not data behind it: (void*)3 selects clean then
    // install.
    const intptr_t mode = reinterpret_cast<intptr_t>(pMode);
    try {
        std::list<std::string> queue = {"installif", "Megahunt Serial Port", "silent", "1"};
        CDriverManager manager;
        // a database that cannot be loaded leaves an empty list: the action then has nothing to do
        manager.InitDriverList("DriversDB.xml");
        switch (mode) {
        case 1:
            manager.CleanAll();
            break;
        case 2:
            manager.InstallAll();
            break;
        case 3:
            manager.CleanAll();
            manager.InstallAll();
            break;
        case 4:
            manager.ExecuteQueue(queue);
            break;
        default:
            break;
        }
    } catch (const std::exception& e) {
        POS_LOG(LOG_ERROR, "DriverInstallThreadProc: %s\n", e.what());
    } catch (...) {
        POS_LOG(LOG_ERROR, "DriverInstallThreadProc: unknown exception\n");
    }
    return 0;
}
