// SPDX-License-Identifier: Apache-2.0
// The system log through syslog(3): ident "korvfw", facility user, the
// process ID with each line; a failure at LOG_ERR, anything else at
// LOG_NOTICE. The log is opened at the first record. Controllers' blocks
// record from their own threads.
#pragma once

#include <mutex>

#include "platform/system_log.h"

namespace korvfw {

class SyslogLog : public SystemLog {
  public:
    void record(bool failure, const char* line) override;

  private:
    std::once_flag opened_;
};

}  // namespace korvfw
