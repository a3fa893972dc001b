// The diagnose report of "get_diagnose_status": each subsystem that has
// something to tell registers one provider, which adds its own object to the
// report.  Providers are called in registration order; the system registers
// "sysinfo" (log store, at start-up), "wireless" (network manager) and
// "cloud" (cloud connection), in that order.
#pragma once

struct JsonValue;

static const int DIAGNOSE_MAX_PROVIDERS = 6;

typedef void (*DiagnoseProvider)(JsonValue* result);

// Appends a provider.  0, or -1 when six are registered already (the
// seventh is ignored) or the provider is null.  A provider that is already
// in the list is not added a second time (0).
int diagnose_register(DiagnoseProvider provider);

// Has every provider add its object to `result`, in registration order.
// Returns the number of providers called.
int diagnose_report(JsonValue* result);

// Tests: forget every provider.
void diagnose_reset_for_test();
