// The device's event log. On the device this is the platform's closed
// library; elsewhere our own stand-in appends "uptime level module text" lines
// to the file named by OMBRIX_MSGLOG_FILE (nothing without it).
#pragma once

extern "C" void msglogd(int level, int module, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Module id of the DHCP programs' events.
constexpr int MSGLOG_MODULE_DHCP = 2;
