// Request module "hearth.common.debug": the diagnose report, the log upload
// and the automatic update window.
#include "app/registry.h"
#include "local/errors.h"
#include "local/json.h"
#include "maint/auto_update.h"
#include "maint/debug.h"
#include "maint/diagnose.h"

namespace {

// Builds a fresh object that each registered diagnose provider fills with its own member, then
// attaches it to the reply as "result"; with no providers registered the report is an empty
// object.
int m_get_diagnose_status(JsonValue*, JsonValue*, JsonValue* result) {
    JsonValue* report = json_create_object();
    if (!report) return ERR_NO_MEMORY;
    diagnose_report(report);
    json_object_add(result, "result", report);
    return 0;
}

// Both members must be JSON integers; their range and sum are left to auto_update_set_time, whose
// result (0 or -3) is returned as is.
int m_set_auto_update_time(JsonValue* params, JsonValue*, JsonValue*) {
    const JsonValue* t = json_is_object(params) ? json_object_get(params, "update_time") : nullptr;
    const JsonValue* d = json_is_object(params) ? json_object_get(params, "update_duration") : nullptr;
    if (!json_is_int(t) || !json_is_int(d)) return ERR_INVALID_ARGUMENT;
    return auto_update_set_time(t->value.i, d->value.i);
}

int m_get_auto_update_time(JsonValue*, JsonValue*, JsonValue* result) {
    int32_t t = 0, d = 0;
    auto_update_get_time(&t, &d);
    // Both values are created before either is added, so an allocation failure leaves the reply
    // untouched.
    JsonValue* tv = json_create_int(t);
    JsonValue* dv = json_create_int(d);
    if (!tv || !dv) {
        json_delete(tv);
        json_delete(dv);
        return ERR_NO_MEMORY;
    }
    json_object_add(result, "update_time", tv);
    json_object_add(result, "update_duration", dv);
    return 0;
}

}  // namespace

// The table ends at the entry with an empty name and a null handler.
extern const MethodEntry common_debug_methods[] = {
    {"get_diagnose_status", m_get_diagnose_status},
    {"get_all_log", m_get_all_log},
    {"set_auto_update_time", m_set_auto_update_time},
    {"get_auto_update_time", m_get_auto_update_time},
    {"", nullptr},
};
