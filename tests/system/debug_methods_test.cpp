// The debug and diagnostics request modules on the real plugd: identity
// overrides only with traffic on the wired port (and settings that survive
// the new identity), profile overrides, the diagnose report, the update
// window, and wrong parameter types.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/sim_plug.h"
#include "tests/system/plug_requests.h"

namespace {

// The identity that set_deviceId writes once the wired port has seen traffic; the tests read it
// back unchanged as the deviceId in get_sysinfo, both before and after a restart.
const char kNewId[] = "0123456789ABCDEF0123456789ABCDEF01234567";

// Sends one method of the ZirevEvad_debug module over TCP and returns the raw reply text, which
// callers parse themselves or pass through debug_rc.
std::string debug(SimPlug& plug, const std::string& method, const std::string& params) {
    return plug.request_tcp(make_request("ZirevEvad_debug", method, params));
}
// Reduces a debug reply to the error code found for that module and method, so a case compares
// with 0 for accepted or -3 for refused.
int debug_rc(SimPlug& plug, const std::string& method, const std::string& params) {
    return err_code(debug(plug, method, params), "ZirevEvad_debug", method);
}
// Sends a hearth.common.debug method over TCP; params default to an empty object because the get
// methods take no arguments.
std::string common(SimPlug& plug, const std::string& method, const std::string& params = "{}") {
    return plug.request_tcp(make_request("hearth.common.debug", method, params));
}

// Reads one string member of system get_sysinfo; a missing reply, a missing key or a non-string
// value all give the empty string, so a comparison fails instead of dereferencing null.
std::string sysinfo_string(SimPlug& plug, const char* key) {
    JsonPtr root = parse_reply(plug.request_tcp(sys_request("get_sysinfo")));
    const JsonValue* r = method_reply(root.get(), "system", "get_sysinfo");
    const char* s = r ? json_string_value(json_object_get(r, key)) : nullptr;
    return s ? s : "";
}

// The board's wired port as having received `rx` bytes.
void set_wired_rx(SimPlug& plug, unsigned long rx) {
    // The simulated board keeps its own /proc/net/dev under the plug's directory, so this rewrites
    // only what plugd sees.
    std::string dev = plug.read_file("/proc/net/dev");
    // The two leading spaces and the colon anchor on the eth0 line itself; a failed ASSERT in this
    // void helper returns from the helper only.
    size_t at = dev.find("  eth0:");
    ASSERT_NE(std::string::npos, at);
    size_t end = dev.find('\n', at);
    // The first number after the colon is the receive byte count; the rest of the line stays
    // fixed, so for rx 4242 the line reads '  eth0: 4242      12 ...' in the usual /proc/net/dev
    // column order.
    dev.replace(at, end - at,
                "  eth0: " + std::to_string(rx) + "      12    0    0    0     0          0         0"
                "      600       5    0    0    0     0       0          0");
    // The rewritten file must be written back before the next request, since plugd reads the count
    // when a debug identity method arrives.
    ASSERT_TRUE(plug.write_file("/proc/net/dev", dev));
}

TEST(DebugMethods, IdentityOverridesNeedWiredTrafficAndKeepSettings) {
    SimPlug plug;
    ASSERT_TRUE(plug.ready()) << plug.output();
    // The alias is stored before any identity change, so the later restarts can show it is still
    // found under the new and then the original deviceId.
    ASSERT_EQ(0, err_code(plug.request_tcp(sys_request("set_dev_alias", "{\"alias\":\"kitchen\"}")), "system",
                          "set_dev_alias"));

    // No traffic on the wired port: refused whatever the parameters.
    EXPECT_EQ(-3, debug_rc(plug, "set_deviceId", std::string("{\"deviceId\":\"") + kNewId + "\"}"));
    // Without eth0 traffic both setters answer -3 even for a well-formed id and MAC, and the id
    // stays the one the simulator assigned.
    EXPECT_EQ(-3, debug_rc(plug, "set_deviceMac", "{\"mac\":\"02:11:22:33:44:55\"}"));
    EXPECT_EQ(plug.device_id(), sysinfo_string(plug, "deviceId"));

    // With a nonzero count the methods open, and from here only the parameters decide: a missing
    // deviceId, a number for it and an array for mac are still refused.
    set_wired_rx(plug, 4242);
    EXPECT_EQ(-3, debug_rc(plug, "set_deviceId", "{}"));
    EXPECT_EQ(-3, debug_rc(plug, "set_deviceId", "{\"deviceId\":7}"));
    EXPECT_EQ(-3, debug_rc(plug, "set_deviceMac", "{\"mac\":[1]}"));
    EXPECT_EQ(0, debug_rc(plug, "set_deviceId", std::string("{\"deviceId\":\"") + kNewId + "\"}"));
    // The MAC is given with a one-digit first field and lower-case hex; get_sysinfo shows it with
    // two upper-case digits per field, '2' becoming '02' and '5a' becoming '5A'.
    EXPECT_EQ(0, debug_rc(plug, "set_deviceMac", "{\"mac\":\"2:11:22:33:44:5a\"}"));
    EXPECT_EQ(kNewId, sysinfo_string(plug, "deviceId"));
    EXPECT_EQ("02:11:22:33:44:5A", sysinfo_string(plug, "mac"));

    // The next start reads its settings under the new identity.
    ASSERT_TRUE(plug.restart()) << plug.output();
    // After the restart the id override is still in force and the alias set under the old id still
    // reads 'kitchen'.
    EXPECT_EQ(kNewId, sysinfo_string(plug, "deviceId"));
    EXPECT_EQ("kitchen", sysinfo_string(plug, "alias"));

    // A MAC that is not six fields and an empty id remove the overrides.
    set_wired_rx(plug, 1);
    // The count is set again, here to 1, since the restart brought a fresh state; a five-field MAC
    // is answered with 0 and clears the MAC override, so get_sysinfo returns the simulator's own
    // MAC at once.
    EXPECT_EQ(0, debug_rc(plug, "set_deviceMac", "{\"mac\":\"02:11:22:33:44\"}"));
    // An empty deviceId clears the id override; its effect is checked only after the restart
    // below.
    EXPECT_EQ(0, debug_rc(plug, "set_deviceId", "{\"deviceId\":\"\"}"));
    EXPECT_EQ(plug.mac(), sysinfo_string(plug, "mac"));
    ASSERT_TRUE(plug.restart()) << plug.output();
    // The original id returns and the alias is still found, so removing the override loses no
    // settings either.
    EXPECT_EQ(plug.device_id(), sysinfo_string(plug, "deviceId"));
    EXPECT_EQ("kitchen", sysinfo_string(plug, "alias"));
}

TEST(DebugMethods, ModelOverridesTakeEffectAtTheNextStart) {
    SimPlug plug;
    ASSERT_TRUE(plug.ready()) << plug.output();
    // An unknown model name is accepted at once but only acts at the next start, where plugd logs
    // its fallback to the default profile exactly once; output_mark limits the count to output
    // after the mark.
    EXPECT_EQ(0, debug_rc(plug, "set_model_name", "{\"name\":\"XX100(EU)\"}"));
    size_t mark = plug.output_mark();
    ASSERT_TRUE(plug.restart()) << plug.output();
    EXPECT_EQ(1, plug.count_output("use default profile", mark));

    // Profile members: "model" set back, another key removed (no value).
    EXPECT_EQ(0, debug_rc(plug, "set_model_conf",
                          "{\"params\":[{\"key\":\"model\",\"value\":\"ZR210(US)\"},{\"key\":\"extra\"}]}"));
    mark = plug.output_mark();
    ASSERT_TRUE(plug.restart()) << plug.output();
    // With 'model' set back to ZR210(US) and 'extra' removed, the next start logs no fallback and
    // get_sysinfo shows the model.
    EXPECT_EQ(0, plug.count_output("use default profile", mark));
    EXPECT_EQ("ZR210(US)", sysinfo_string(plug, "model"));
}

TEST(DebugMethods, WrongParametersAreRefused) {
    SimPlug plug;
    ASSERT_TRUE(plug.ready()) << plug.output();
    // Each case is a missing member, a wrong type or a refused value; every one must give -3
    // rather than be applied.
    struct Case { const char* method; const char* params; } cases[] = {
        {"set_model_conf", "{}"},
        {"set_model_conf", "{\"params\":{}}"},
        {"set_model_conf", "{\"params\":[{\"value\":1}]}"},
        {"set_model_conf", "{\"params\":[{\"key\":\"model\",\"value\":\"ZR210(US)\"},3]}"},
        {"set_model_conf", "{\"params\":[{\"key\":5}]}"},
        {"set_tid_timeout", "{}"},
        {"set_tid_timeout", "{\"timeout\":\"30\"}"},
        {"set_lumo_cloud_url", "{}"},
        {"set_lumo_cloud_url", "{\"url\":\"http://127.0.0.1/api/\"}"},   // tokens in clear: refused
        {"set_lumo_cloud_url", "{\"url\":7}"},
        {"set_model_name", "{\"name\":null}"},
        {"set_model_name", "[]"},
    };
    for (const Case& c : cases) EXPECT_EQ(-3, debug_rc(plug, c.method, c.params)) << c.method << " " << c.params;
    // The same method accepts an https URL with a port on the same host, so the refusal of the
    // http URL above rests on the scheme.
    EXPECT_EQ(0, debug_rc(plug, "set_lumo_cloud_url", "{\"url\":\"https://127.0.0.1:8443/api/\"}"));
    // An https URL with 130 'a' characters after the scheme is refused.
    EXPECT_EQ(-3, debug_rc(plug, "set_lumo_cloud_url", "{\"url\":\"https://" + std::string(130, 'a') + "\"}"));
    size_t mark = plug.output_mark();
    // A numeric timeout is applied and logged as 'set timeout:30'; wait_output polls up to 2000 ms
    // for output after the mark, and running() confirms plugd is still up afterwards.
    EXPECT_EQ(0, debug_rc(plug, "set_tid_timeout", "{\"timeout\":30}"));
    EXPECT_TRUE(plug.wait_output("set timeout:30\n", 2000, mark));
    EXPECT_TRUE(plug.running());
}

TEST(CommonDebug, DiagnoseReportAndUpdateWindow) {
    SimPlug plug;
    ASSERT_TRUE(plug.ready()) << plug.output();
    // get_diagnose_status answers with a 'result' object holding one report per subsystem.
    JsonPtr root = parse_reply(common(plug, "get_diagnose_status"));
    const JsonValue* r = method_reply(root.get(), "hearth.common.debug", "get_diagnose_status");
    ASSERT_NE(nullptr, r);
    const JsonValue* report = json_object_get(r, "result");
    ASSERT_TRUE(json_is_object(report));
    std::vector<std::string> names;
    // Member names are collected in the reply's order by walking the object's child list.
    for (const JsonValue* c = report->value.child; c; c = c->next) names.push_back(c->name);
    // "sysinfo" first, then "wireless" and "cloud" in that order as far as
    // their subsystems are linked in, and nothing else.
    const std::vector<std::string> order = {"sysinfo", "wireless", "cloud"};
    ASSERT_FALSE(names.empty());
    EXPECT_EQ("sysinfo", names[0]);
    // next moves forward through the allowed order; each name must be found at or after its
    // position, so with names sysinfo, cloud next ends at 3 without failing, while cloud before
    // wireless pushes next past the end.
    size_t next = 0;
    for (const std::string& n : names) {
        while (next < order.size() && order[next] != n) next++;
        EXPECT_LT(next, order.size()) << n << " out of order or unknown";
        // Stepping past the match also rejects a name that appears twice.
        next++;
    }
    const JsonValue* sysinfo = json_object_get(report, "sysinfo");
    EXPECT_NE(nullptr, json_object_get(sysinfo, "uptime"));
    const JsonValue* mem = json_object_get(sysinfo, "free_mem");
    ASSERT_TRUE(json_is_int(mem));
    // free_mem must be an integer, not a string, with exactly 8140 * 1024 = 8335360.
    EXPECT_EQ(8140 * 1024, mem->value.i);

    // The refused first case reaches 80000 + 7000 = 87000, past the 86400 that the accepted 0 +
    // 86400 reaches; a missing duration and a string time are refused too.
    struct Case { const char* params; int rc; } cases[] = {
        {"{\"update_time\":80000,\"update_duration\":7000}", -3},
        {"{\"update_time\":3600}", -3},
        {"{\"update_time\":\"3600\",\"update_duration\":60}", -3},
        {"{\"update_time\":0,\"update_duration\":86400}", 0},
        {"{\"update_time\":7200,\"update_duration\":1800}", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.rc, err_code(common(plug, "set_auto_update_time", c.params), "hearth.common.debug",
                                 "set_auto_update_time"))
            << c.params;
    // Only the last accepted case is read back, 7200 and 1800, so refused cases change nothing and
    // each accepted call replaces the previous window.
    root = parse_reply(common(plug, "get_auto_update_time"));
    r = method_reply(root.get(), "hearth.common.debug", "get_auto_update_time");
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(7200, json_object_get(r, "update_time")->value.i);
    EXPECT_EQ(1800, json_object_get(r, "update_duration")->value.i);
}

}  // namespace
