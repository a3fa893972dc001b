// Diagnose provider list: registration order, the limit of six, and the
// "sysinfo" provider of the log store coming first.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "app/logstore.h"
#include "local/json.h"
#include "maint/diagnose.h"

namespace {

// Each provider adds one empty member named after itself, so the report shows which providers ran
// and in what order.
void add(JsonValue* r, const char* name) { json_object_add(r, name, json_create_object()); }
void p1(JsonValue* r) { add(r, "one"); }
void p2(JsonValue* r) { add(r, "two"); }
void p3(JsonValue* r) { add(r, "three"); }
void p4(JsonValue* r) { add(r, "four"); }
void p5(JsonValue* r) { add(r, "five"); }
void p6(JsonValue* r) { add(r, "six"); }
void p7(JsonValue* r) { add(r, "seven"); }

// Runs every registered provider into a fresh object and returns the printed text.
std::string report_text() {
    JsonValue* r = json_create_object();
    diagnose_report(r);
    char* t = json_print(r);
    std::string s = t ? t : "";
    free(t);
    json_delete(r);
    return s;
}

TEST(Diagnose, ProvidersReportInRegistrationOrderUpToSix) {
    diagnose_reset_for_test();
    DiagnoseProvider list[] = {p3, p1, p2, p4, p5, p6};
    // The registry holds six providers; the seventh distinct one is refused with -1.
    for (DiagnoseProvider p : list) EXPECT_EQ(0, diagnose_register(p));
    EXPECT_EQ(-1, diagnose_register(p7));
    EXPECT_EQ(0, diagnose_register(p1));   // already there: not twice
    // A null provider is refused.
    EXPECT_EQ(-1, diagnose_register(nullptr));
    // Members appear in registration order, so p3's "three" comes first.
    EXPECT_EQ("{\"three\":{},\"one\":{},\"two\":{},\"four\":{},\"five\":{},\"six\":{}}", report_text());
    diagnose_reset_for_test();
}

TEST(Diagnose, LogStoreRegistersSysinfoFirst) {
    diagnose_reset_for_test();
    // log_init registers "sysinfo" before p1 is added, so it is the report's first child. Only the
    // presence of uptime and free_mem is checked, because their values vary.
    log_init();
    diagnose_register(p1);
    JsonValue* r = json_create_object();
    diagnose_report(r);
    ASSERT_NE(nullptr, r->value.child);
    EXPECT_STREQ("sysinfo", r->value.child->name);
    const JsonValue* info = json_object_get(r, "sysinfo");
    EXPECT_NE(nullptr, json_object_get(info, "uptime"));
    EXPECT_NE(nullptr, json_object_get(info, "free_mem"));
    json_delete(r);
    diagnose_reset_for_test();
}

}  // namespace
