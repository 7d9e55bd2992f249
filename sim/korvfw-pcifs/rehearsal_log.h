// SPDX-License-Identifier: Apache-2.0
// The rehearsal's own system log. In the rehearsal's private mount namespace
// /dev becomes a copy of the host's /dev (each entry bound from it) whose
// `log` is a datagram socket of this process, so the program's syslog(3)
// records come here and never reach the host's log. They are kept, in the
// order they came, for the statistics.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvfw::sim {

// One record: the priority's level name ("notice", "err", ...) and the text
// after "ident[pid]: ".
struct LogRecord {
    std::string level;
    std::string text;
};

class RehearsalLog {
  public:
    RehearsalLog() = default;
    RehearsalLog(const RehearsalLog&) = delete;
    RehearsalLog& operator=(const RehearsalLog&) = delete;
    ~RehearsalLog();

    // Puts the private /dev in place. Only in a private mount namespace.
    // False with the reason in `error` (nothing is then left mounted over
    // /dev). Records sent meanwhile wait in the socket.
    bool start(std::string& error);

    // Receives on a thread of its own from now on (started after the
    // program's fork, which is then made by a process of one thread).
    void receive_in_background();

    // Stops receiving after taking what has come; returns every record.
    std::vector<LogRecord> finish();

  private:
    void receive();

    int socket_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::vector<LogRecord> records_;
};

// A datagram as syslog(3) sends it ("<PRI>Mmm dd hh:mm:ss ident[pid]: text")
// as a record; a datagram of another form is kept whole at level "unknown".
LogRecord parse_log_datagram(const std::string& datagram);

}  // namespace korvfw::sim
