#include "engine/engine_log.h"

#include "engine/engine_internal.h"

#include <cstdarg>
#include <cstdio>

namespace {
constexpr size_t kLineBuffer = 1000;
}

void engine_log_event(const char *fmt, ...)
{
    EventCallback cb = engine_callbacks().event.load();
    if (!cb)
        return;
    char line[kLineBuffer];
    va_list ap;
    va_start(ap, fmt);
    (void)vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    cb(line);
}

void engine_log_stdout(const char *fmt, ...)
{
    char line[kLineBuffer];
    va_list ap;
    va_start(ap, fmt);
    (void)vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    (void)printf("%s", line);
    (void)fflush(nullptr);
}
