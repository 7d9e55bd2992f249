// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/syslog_log.h"

#include <syslog.h>

namespace korvfw {

// Passes the line through "%s", so any percent signs in it are printed as they stand.
void SyslogLog::record(bool failure, const char* line) {
    // The log is opened at this object's first record, once, even when several threads record at
    // the same time.
    std::call_once(opened_, [] { ::openlog("korvfw", LOG_PID, LOG_USER); });
    ::syslog(LOG_USER | (failure ? LOG_ERR : LOG_NOTICE), "%s", line);
}

}  // namespace korvfw
