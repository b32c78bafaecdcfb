#include "kit/loger.h"
Loger& Loger::getInstance() { static Loger instance; return instance; }
Loger::Loger() : m_level(5) {}
Loger::~Loger() = default;
void Loger::setLogFile(const char* path) { std::unique_lock lock(m_fileLock); m_logFile = path ? path : ""; }
std::string Loger::getLogFile() const { std::shared_lock lock(m_fileLock); return m_logFile; }
bool Loger::log(int level, const char*, const char*, ...) { return level <= m_level; }
void Loger::hexdump(int, const char*, const unsigned char*, int, const char*) {}
std::string Loger::getPortLogFile(int) { return {}; }
std::string Loger::getSystemErrorText(uint32_t) { return {}; }
bool Loger::logprintf(const char*, const char*, va_list, int) { return false; }
std::shared_ptr<std::mutex> Loger::getFileMutex(const char*) { return std::make_shared<std::mutex>(); }
