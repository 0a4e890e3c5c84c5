// The parser's diagnostic hook: discards unless a receiver is installed.
#include <cstdarg>
#include <cstdio>

#include "vpd/vpd_priv.h"

namespace {
vpd_trace_receiver g_vpd_trace_receiver = nullptr;
}

void vpd_set_trace_receiver(vpd_trace_receiver receiver)
{
    g_vpd_trace_receiver = receiver;
}

void vpddbg(const char *fmt, ...)
{
    if (g_vpd_trace_receiver == nullptr) {
        return;
    }
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    g_vpd_trace_receiver(text);
}
