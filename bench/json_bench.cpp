// Parse and compact-print speed of the daemon's JSON library against cJSON on
// the documents the daemon actually handles.  Each measurement is the best
// of several rounds (the machine is shared), reported in ns per operation.
//   parse: text -> tree -> delete      print: tree -> malloc'd text -> free
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "local/json.h"

#ifdef PLUGD_HAVE_CJSON
#include <cjson/cJSON.h>
#endif

namespace {

// Device id shared by several documents; child() appends a two-digit index to make each child's
// id.
const char* kDevId = "8006A1B2C3D4E5F60718293A4B5C6D7E8F901234";

// Each field depends on i, so the two children differ. For i = 1, state and action are 1, the
// alias is "Outlet 2", on_time is 3617 and schd_sec is 68460.
std::string child(int i) {
    char b[256];
    snprintf(b, sizeof b,
             "{\"id\":\"%s%02d\",\"state\":%d,\"alias\":\"Outlet %d\",\"on_time\":%d,"
             "\"next_action\":{\"type\":1,\"schd_sec\":%d,\"action\":%d}}",
             kDevId, i, i & 1, i + 1, 3600 * i + 17, 68400 + 60 * i, i & 1);
    return b;
}

// Every document here is written compact, with no spaces, because main requires json_print to give
// back exactly the input text. Negative and fractional numbers such as -57 and 37.3861 must
// therefore print unchanged.
std::string sysinfo_body() {
    std::string s =
        "{\"sw_ver\":\"1.0.3 Build 210506 Rel.161044\",\"hw_ver\":\"1.0\",\"model\":\"ZR210(US)\","
        "\"deviceId\":\"";
    s += kDevId;
    s += "\",\"oemId\":\"41B4A3D6C2E10F95A7B8C9D0E1F20314\",\"hwId\":\"9C8B7A6F5E4D3C2B1A0F9E8D7C6B5A49\","
         "\"rssi\":-57,\"longitude_i\":-1220839,\"latitude_i\":373861,\"latitude\":37.3861,"
         "\"longitude\":-122.0839,\"alias\":\"Living room\",\"status\":\"configured\","
         "\"mic_type\":\"REZ.ORAZUDOZIROZORU\",\"feature\":\"TIM\",\"mac\":\"AC:84:C6:12:34:56\","
         "\"updating\":0,\"led_off\":0,\"children\":[";
    s += child(0) + "," + child(1);
    s += "],\"child_num\":2,\"ntc_state\":0,\"err_code\":0}";
    return s;
}

std::string sysinfo_reply() { return "{\"system\":{\"get_sysinfo\":" + sysinfo_body() + "}}"; }

std::string rule_list() {
    std::string s = "{\"schedule\":{\"get_rules\":{\"rule_list\":[";
    // The 32 rules vary with i: each rule with i % 3 != 0 gets a soffset, and every fourth rule (i
    // % 4 == 0) has repeat 0 plus a year, month and day. The four %08X fields make a 32-digit hex
    // id.
    for (int i = 0; i < 32; ++i) {
        char b[512];
        snprintf(b, sizeof b,
                 "%s{\"id\":\"%08X%08X%08X%08X\",\"name\":\"rule %d\",\"enable\":%d,"
                 "\"wday\":[%d,1,1,1,1,%d,0],\"stime_opt\":%d,\"smin\":%d,%s\"sact\":1,"
                 "\"etime_opt\":0,\"emin\":%d,\"eact\":0,\"repeat\":%d%s}",
                 i ? "," : "", 0x5A17C0DEu + i, 0x1000u * i, 0xBEEF0000u | i, 0xC0FFEEu + 7 * i, i, i & 1,
                 i & 1, (i >> 2) & 1, i % 3, 360 + 5 * i, i % 3 ? "\"soffset\":-15," : "", 1200 + i,
                 i % 4 ? 1 : 0, i % 4 ? "" : ",\"year\":2024,\"month\":7,\"day\":14");
        s += b;
    }
    s += "],\"version\":2,\"enable\":1,\"err_code\":0}}}";
    return s;
}

// A combined reply of about 4 KB: system information, time, daily usage of
// a month, the monthly usage of a year, network, cloud and rule state.
std::string big_reply() {
    std::string s = "{\"system\":{\"get_sysinfo\":" + sysinfo_body() + "},";
    s += "\"time\":{\"get_time\":{\"year\":2024,\"month\":7,\"mday\":14,\"hour\":18,\"min\":42,\"sec\":7,"
         "\"err_code\":0},\"get_timezone\":{\"index\":6,\"err_code\":0}},";
    s += "\"schedule\":{\"get_daystat\":{\"day_list\":[";
    // One entry per day of a 31-day month; time is (d * 97) % 1440, so day 15 gives 1455 % 1440 =
    // 15.
    for (int d = 1; d <= 31; ++d) {
        char b[96];
        snprintf(b, sizeof b, "%s{\"year\":2024,\"month\":7,\"day\":%d,\"time\":%d}", d > 1 ? "," : "", d,
                 (d * 97) % 1440);
        s += b;
    }
    s += "],\"err_code\":0},\"get_monthstat\":{\"month_list\":[";
    for (int m = 1; m <= 12; ++m) {
        char b[96];
        snprintf(b, sizeof b, "%s{\"year\":2024,\"month\":%d,\"time\":%d}", m > 1 ? "," : "", m, m * 2311);
        s += b;
    }
    s += "],\"err_code\":0},\"get_next_action\":{\"type\":1,\"id\":\"5A17C0DE00000000BEEF0000C0FFEE00\","
         "\"schd_sec\":68400,\"action\":1,\"err_code\":0}},";
    // The ssid holds escaped quotes, so the round trip also covers string escapes.
    s += "\"netif\":{\"get_stainfo\":{\"ssid\":\"home-network \\\"5G\\\"\",\"key_type\":3,\"rssi\":-57,"
         "\"err_code\":0}},\"cnCloud\":{\"get_info\":{\"username\":\"user@example.com\","
         "\"server\":\"devs.example.net\",\"binded\":1,\"cld_connection\":1,\"illegalType\":0,"
         "\"stopConnect\":0,\"tcspStatus\":1,\"fwDlPage\":\"\",\"tcspInfo\":\"\",\"fwNotifyType\":-1,"
         "\"err_code\":0}},\"count_down\":{\"get_rules\":{\"rule_list\":[{\"id\":"
         "\"0C0FFEE0000000000000000000000001\",\"enable\":1,\"name\":\"nap\",\"delay\":1800,\"act\":0,"
         "\"remain\":1234}],\"err_code\":0}},\"anti_theft\":{\"get_rules\":{\"rule_list\":[";
    for (int i = 0; i < 4; ++i) {
        char b[256];
        snprintf(b, sizeof b,
                 "%s{\"id\":\"A11A7000%024d\",\"name\":\"away %d\",\"enable\":1,\"wday\":[0,1,1,1,1,1,0],"
                 "\"stime_opt\":0,\"smin\":%d,\"etime_opt\":0,\"emin\":%d,\"frequency\":%d,\"repeat\":1}",
                 i ? "," : "", i, i, 1080 + i, 1320 + i, 2 + i);
        s += b;
    }
    s += "],\"version\":2,\"enable\":0,\"err_code\":0}}}";
    return s;
}

std::string cloud_hello() {
    std::string s = "{\"method\":\"helloCloud\",\"params\":{\"ncspVer\":\"1.2\",\"deviceId\":\"";
    s += kDevId;
    s += "\",\"cloudUserName\":\"user@example.com\",\"deviceName\":\"Smart Wi-Fi Plug\",\"alias\":\"Living "
         "room\",\"deviceMac\":\"AC84C6123456\",\"hwId\":\"9C8B7A6F5E4D3C2B1A0F9E8D7C6B5A49\","
         "\"deviceModel\":\"ZR210(US)\",\"deviceHwVer\":\"1.0\",\"fwId\":\"00000000000000000000000000000000\","
         "\"oemId\":\"41B4A3D6C2E10F95A7B8C9D0E1F20314\",\"fwVer\":\"1.0.3 Build 210506 Rel.161044\","
         "\"lat\":51.500729,\"lon\":-0.124625,\"ts\":1720975327123},\"id\":1}";
    return s;
}

using Clock = std::chrono::steady_clock;

// Best of `rounds` rounds of `iters` calls, in ns per call.
template <class F>
double best_ns(F f, int iters, int rounds = 7) {
    // Each round times iters calls together and divides by iters. The smallest per-call figure
    // over the rounds is kept, so one slow round does not count.
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        for (int i = 0; i < iters; ++i) f();
        double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / iters;
        if (ns < best) best = ns;
    }
    return best;
}

// Each timed body stores its result here; the volatile write keeps the compiler from dropping the
// parse or print as unused.
volatile size_t g_sink;

struct Doc {
    const char* name;
    std::string text;
};

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument makes atof return 0, which the floor below turns into 10 iterations.
    double scale = argc > 1 ? atof(argv[1]) : 1.0;  // iteration multiplier
    std::vector<Doc> docs = {
        {"sysinfo reply", sysinfo_reply()},
        {"32 schedule rules", rule_list()},
        {"4 KB reply", big_reply()},
        {"cloud helloCloud", cloud_hello()},
    };

    printf("%-18s %6s | %11s %11s %6s | %11s %11s %6s\n", "document", "bytes", "parse ours", "parse cJSON", "ratio",
           "print ours", "print cJSON", "ratio");
    printf("%-18s %6s | %11s %11s %6s | %11s %11s %6s\n", "", "", "ns/op", "ns/op", "", "ns/op", "ns/op", "");
    int bad = 0;
    for (const Doc& d : docs) {
        const char* text = d.text.c_str();
        // Iterations scale inversely with document size, so each round handles about the same
        // number of bytes. A 1000-byte document at scale 1 gets 4e6 / 1064 = 3759 calls.
        int iters = (int)(scale * 4e6 / (double)(d.text.size() + 64));
        if (iters < 10) iters = 10;

        // One tree is parsed up front. It checks the round trip here and is the input of the print
        // timing.
        JsonValue* tree = json_parse(text);
        char* back = tree ? json_print(tree) : nullptr;
        // A mismatch is reported and counted, but the document is still timed.
        if (!back || strcmp(back, text) != 0) {
            fprintf(stderr, "%s: does not print back unchanged\n", d.name);
            ++bad;
        }
        free(back);

        double ours_parse = best_ns([&] {
            JsonValue* v = json_parse(text);
            g_sink = (size_t)v;
            json_delete(v);
        }, iters);
        double ours_print = best_ns([&] {
            char* s = json_print(tree);
            g_sink = (size_t)s;
            free(s);
        }, iters);
        // The tree is deleted only after the print timing, which reuses it.
        json_delete(tree);

        // Without cJSON these stay 0 and both ratio columns print 0.
        double cj_parse = 0, cj_print = 0;
#ifdef PLUGD_HAVE_CJSON
        cJSON* ct = cJSON_Parse(text);
        if (!ct) {
            fprintf(stderr, "%s: cJSON cannot parse it\n", d.name);
            ++bad;
            // A document that cJSON rejects gets no row at all; the daemon library's tree was
            // already deleted above.
            continue;
        }
        cj_parse = best_ns([&] {
            cJSON* v = cJSON_Parse(text);
            g_sink = (size_t)v;
            cJSON_Delete(v);
        }, iters);
        cj_print = best_ns([&] {
            char* s = cJSON_PrintUnformatted(ct);
            g_sink = (size_t)s;
            cJSON_free(s);
        }, iters);
        cJSON_Delete(ct);
#endif
        // Ratios are ours over cJSON, so a value below 1 means the daemon's library took less
        // time.
        printf("%-18s %6zu | %11.0f %11.0f %6.2f | %11.0f %11.0f %6.2f\n", d.name, d.text.size(), ours_parse,
               cj_parse, cj_parse > 0 ? ours_parse / cj_parse : 0.0, ours_print, cj_print,
               cj_print > 0 ? ours_print / cj_print : 0.0);
    }
    // Exit status 1 when any document failed the round trip or cJSON's parse.
    return bad ? 1 : 0;
}
