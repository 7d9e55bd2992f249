#include "base/console.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace korvfw {
namespace {

class StdoutSink : public ConsoleSink {
  public:
    void write(const char* data, std::size_t size) override { std::fwrite(data, 1, size, stdout); }
};

StdoutSink stdout_sink;
ConsoleSink* current_sink = &stdout_sink;

}  // namespace

void console_set_sink(ConsoleSink* sink) {
    current_sink = sink != nullptr ? sink : &stdout_sink;
}

ConsoleSink* console_sink() {
    return current_sink;
}

void console_print(const char* format, ...) {
    char small[256];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int needed = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (needed < 0) {
        va_end(again);
        return;
    }
    if (static_cast<std::size_t>(needed) < sizeof small) {
        current_sink->write(small, static_cast<std::size_t>(needed));
    } else {
        std::vector<char> large(static_cast<std::size_t>(needed) + 1);
        std::vsnprintf(large.data(), large.size(), format, again);
        current_sink->write(large.data(), static_cast<std::size_t>(needed));
    }
    va_end(again);
}

}  // namespace korvfw
