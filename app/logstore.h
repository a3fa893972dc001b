// The log store: a 4096-byte in-memory text area holding the most recent
// time-stamped entries (state-machine transitions), uploaded on request.
// Console messages go to standard output and are never stored here.
#pragma once
#include <stddef.h>

struct JsonValue;

static const int LOG_AREA_SIZE = 4096;
static const int LOG_ENTRY_MAX = 99;   // characters, time stamp included

// Sets the write position to the start of the area, creates the lock and
// registers the "sysinfo" diagnose provider.
void log_init();
// Appends "[YYYYMMDDhhmmss]" + the formatted message, cut to 99 characters,
// with every '"' replaced by ' '.  When the end of the area is reached the
// entry is cut there and writing goes on from the start.
void log_store(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Start of the 4096-byte area (not NUL-terminated).
const char* log_area();
// Offset at which the next entry will be written.
size_t log_write_position();

// Diagnose provider "sysinfo": adds {"uptime": monotonic seconds,
// "free_mem": free memory in bytes} to the diagnose result.  Registered
// with the diagnose list by log_init, so it comes first in the report.
void log_sysinfo_diagnose(JsonValue* result);
