// Event log of a simulated module: memory record plus optional file.
#include "sim/EventLog.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace modsim {

EventLog::EventLog(size_t memoryLimit) : limit_(memoryLimit) {}

EventLog::~EventLog() {
    // Only a file that openFile opened is closed; standard error is left open.
    if (file_ && ownFile_) fclose(file_);
}

void EventLog::openFile(const std::string& path) {
    std::lock_guard<std::mutex> g(m_);
    // Opening again closes the file opened before, so only one file is written at a time.
    if (file_ && ownFile_) fclose(file_);
    file_ = nullptr;
    if (path == "-") {
        file_ = stderr;
        ownFile_ = false;
        enabled_ = true;
        return;
    }
    // Append mode keeps the lines of earlier runs in the file.
    file_ = fopen(path.c_str(), "a");
    if (!file_) throw std::runtime_error("cannot open log file " + path + ": " + strerror(errno));
    ownFile_ = true;
    enabled_ = true;
}

void EventLog::setMemory(bool on) {
    std::lock_guard<std::mutex> g(m_);
    memory_ = on;
    // Memory off with no file makes enabled() false, so callers can skip building lines.
    enabled_ = memory_ || file_ != nullptr;
}

void EventLog::add(const std::string& text) {
    std::string line = text;
    if (times_) {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        char stamp[32];
        // Seconds, then microseconds padded to six digits: tv_nsec 678901234 gives "12345.678901
        // ".
        snprintf(stamp, sizeof stamp, "%lld.%06ld ", static_cast<long long>(t.tv_sec), t.tv_nsec / 1000);
        line = stamp + text;
    }
    {
        std::lock_guard<std::mutex> g(m_);
        // total_ counts every line, so size() can exceed lines().size() once the limit is reached
        // or memory is off.
        ++total_;
        // The first limit_ lines are kept and later ones are dropped from memory, though they
        // still go to the file.
        if (memory_ && lines_.size() < limit_) lines_.push_back(line);
        if (file_) {
            fputs(line.c_str(), file_);
            fputc('\n', file_);
            fflush(file_);
        }
    }
    // The lock is already released here. Each waiter re-checks its line with findLocked.
    cv_.notify_all();
}

std::vector<std::string> EventLog::lines() const {
    std::lock_guard<std::mutex> g(m_);
    return lines_;
}

size_t EventLog::size() const {
    std::lock_guard<std::mutex> g(m_);
    return total_;
}

// from indexes the lines kept in memory, not the running total.
std::vector<std::string> EventLog::matching(const std::string& prefix, size_t from) const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::string> r;
    for (size_t i = from; i < lines_.size(); ++i)
        if (lines_[i].compare(0, prefix.size(), prefix) == 0) r.push_back(lines_[i]);
    return r;
}

bool EventLog::findLocked(const std::string& line, size_t from, bool prefix) const {
    for (size_t i = from; i < lines_.size(); ++i) {
        if (prefix ? lines_[i].compare(0, line.size(), line) == 0 : lines_[i] == line) return true;
    }
    return false;
}

bool EventLog::waitFor(const std::string& line, std::chrono::milliseconds timeout, size_t from,
                       bool prefix) const {
    std::unique_lock<std::mutex> g(m_);
    // The predicate is checked before any wait, so a line already present returns true at once. A
    // time-out without a match returns false.
    return cv_.wait_for(g, timeout, [&] { return findLocked(line, from, prefix); });
}

} // namespace modsim
