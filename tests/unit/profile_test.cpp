// Device profile on a simulated board: model selection, the profile store
// log in /dev/mtd5, overrides of MAC and device id, helpers, the delayed
// reboot and the "get_sysinfo" reply.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "app/osal.h"
#include "device/nvram.h"
#include "device/profile.h"
#include "board/sim_board.h"
#include "local/json.h"
#include "tests/unit/flash_board.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Partition index passed to every board_ read, write and fill; the tests treat it as 0x10000 bytes
// long, the size written by RandomProfileStoreNeverCrashes and filled exactly in
// RecordsThatDoNotFitAreIgnored.
const int kProfileMtd = 5;
// Header word of a finished record; erased flash reads 0xFFFFFFFF, so a record whose magic was
// never written counts as unfinished.
const uint32_t kMagic = 0x20160215;

// Exact text profile_load prints after the optional "use default profile" line; several tests
// compare the whole captured stdout against it.
const char* const kBanner =
    "\n#######################################\n"
    "\tCORVANE IoT Platform ZR210(US)\n"
    "\tSoftware version: 1.0.15 Build 200825 Rel.111911\n"
    "\tHardware version: 1.0\n"
    "#######################################\n";

// Reads a big-endian word, the byte order of record headers: bytes 00 00 01 02 give 0x102.
uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
// Inverse of be32, most significant byte first.
void put32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// Each test gets a freshly created simulated board and the built-in model table.
class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(board_.create());
        profile_register_model_table();
    }
    void TearDown() override {
        // TearDown also clears the reboot action, and re-registers the built-in table because some
        // tests register their own static rows.
        profile_set_reboot_action(nullptr);
        profile_reset_for_test();
        profile_register_model_table();
    }

    // Raw record into the store file; magic 0xFFFFFFFF leaves it unfinished.
    uint32_t put_record(uint32_t offset, const std::string& text, uint32_t magic = kMagic,
                        int64_t length = -1) {
        // Layout is an 8-byte header (magic, length) and then the text padded to a multiple of 4
        // with 0xFF, the erased value; a 21-byte text gives 8 + 24 = 32 bytes.
        Bytes rec(8 + ((text.size() + 3) & ~(size_t)3), 0xFF);
        put32(&rec[0], magic);
        // A given length lets a header claim more bytes than the text holds, for the records that
        // do not fit.
        put32(&rec[4], length >= 0 ? (uint32_t)length : (uint32_t)text.size());
        memcpy(&rec[8], text.data(), text.size());
        EXPECT_TRUE(board_.write(kProfileMtd, offset, rec.data(), rec.size()));
        // Offset just past the padded record, where the next record of the log starts.
        return offset + (uint32_t)rec.size();
    }

    std::string load() {
        // Resetting first makes each call behave like a restart that reads the store again.
        profile_reset_for_test();
        testing::internal::CaptureStdout();
        profile_load();
        return testing::internal::GetCapturedStdout();
    }

    std::string id() {
        // 40 characters plus the terminator; zero filled so the string ends even if fewer are
        // written.
        char out[41] = {0};
        device_id(out, 40);
        return out;
    }

    std::string mac() {
        uint8_t m[6];
        device_mac(m);
        // Colon form is 17 characters plus the terminator.
        char out[18];
        mac_colon(m, out);
        return out;
    }

    FlashBoard board_;
};

// An erased store holds no record, so the default row is used, the fallback is logged and MAC and
// id come from the board's factory values.
TEST_F(ProfileTest, EmptyStoreUsesDefaultRowAndFactoryValues) {
    EXPECT_EQ(load(), std::string("use default profile\n") + kBanner);
    EXPECT_EQ(profile_is_default(), 1);
    EXPECT_STREQ(profile_model(), "ZR210(US)");
    EXPECT_STREQ(profile_short_model(), "ZR210");
    EXPECT_STREQ(profile_device_name(), "Smart Wi-Fi Plug");
    EXPECT_STREQ(profile_hw_ver(), "1.0");
    EXPECT_STREQ(profile_region(), "US");
    EXPECT_STREQ(profile_device_type(), "REZ.ORAZUDOZIROZORU");
    EXPECT_STREQ(profile_alias_prefix(), "CORVANE_Smart Plug");
    EXPECT_EQ(strlen(profile_oem_id()), 32u);
    EXPECT_EQ(strlen(profile_hw_id()), 32u);
    EXPECT_EQ(profile_tid_flag(), 0);
    EXPECT_EQ(profile_auto_update(), 1);
    EXPECT_EQ(profile_led_option(), 0);
    EXPECT_STREQ(fw_version_short(), "1.0.15");

    EXPECT_EQ(mac(), FlashBoard::kMac);
    EXPECT_EQ(id(), FlashBoard::kDeviceId);
    // 40-character id, two digits for the child index and the terminator: index 1 appends "01".
    char child[43];
    make_child_id(child, 1);
    EXPECT_EQ(std::string(child), std::string(FlashBoard::kDeviceId) + "01");
    make_child_id(child, 0);
    EXPECT_EQ(std::string(child), std::string(FlashBoard::kDeviceId) + "00");
}

TEST_F(ProfileTest, ModelSelection) {
    struct Case {
        const char* text;
        bool logged;
    };
    // Only an object whose "model" string names a row selects it silently; another region, a
    // non-string, non-JSON text, an array and a truncated object all log the fallback, and every
    // case ends on the default row.
    const Case cases[] = {
        {"{\"model\":\"ZR210(US)\"}", false},
        {"{\"model\":\"ZR210(EU)\"}", true},
        {"{\"model\":5}", true},
        {"not json at all", true},
        {"[\"model\",\"ZR210(US)\"]", true},
        {"{\"model\":\"ZR210(US)\"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Erasing the whole partition leaves this case's record as the only one in the log.
        ASSERT_TRUE(board_.fill(kProfileMtd, 0xFF));
        put_record(0, c.text);
        std::string out = load();
        EXPECT_EQ(out, std::string(c.logged ? "use default profile\n" : "") + kBanner);
        EXPECT_EQ(profile_is_default(), c.logged ? 1 : 0);
        EXPECT_STREQ(profile_model(), "ZR210(US)");
    }

    // A second row is selected by its match name.
    static ModelProfile rows[2];
    // The copy keeps every field of the default row, so only the changed fields tell the two rows
    // apart.
    rows[0] = *profile();
    rows[1] = rows[0];
    rows[1].match_name = "OTHER";
    rows[1].model = "OTHER(XX)";
    rows[1].tid_flag = 1;
    profile_register_table(rows, 2);
    ASSERT_TRUE(board_.fill(kProfileMtd, 0xFF));
    put_record(0, "{\"model\":\"OTHER\"}");
    // The banner carries the model of the selected row.
    EXPECT_NE(load().find("CORVANE IoT Platform OTHER(XX)\n"), std::string::npos);
    EXPECT_STREQ(profile_model(), "OTHER(XX)");
    EXPECT_EQ(profile_tid_flag(), 1);
}

TEST_F(ProfileTest, OverridesTakeEffectAndSurviveRestart) {
    load();
    const uint8_t m[6] = {0x0A, 0xBB, 0xCC, 0x01, 0x02, 0x03};
    ASSERT_EQ(set_profile_mac(m), 0);
    EXPECT_EQ(mac(), "0A:BB:CC:01:02:03");
    const char* other_id = "0123456789ABCDEF0123456789ABCDEF01234567";
    ASSERT_EQ(set_profile_device_id(other_id), 0);
    EXPECT_EQ(id(), other_id);
    ASSERT_EQ(set_profile_model("ZR210(US)"), 0);
    // Both a known model name and nullptr are accepted.
    EXPECT_EQ(set_profile_model(nullptr), 0);

    // After a restart the store gives the same values and selects the row.
    EXPECT_EQ(load(), kBanner);
    EXPECT_EQ(mac(), "0A:BB:CC:01:02:03");
    EXPECT_EQ(id(), other_id);
    char child[43];
    make_child_id(child, 1);
    EXPECT_EQ(std::string(child), std::string(other_id) + "01");

    // nullptr drops an override; the factory values return at once and again after a reload.
    ASSERT_EQ(set_profile_mac(nullptr), 0);
    ASSERT_EQ(set_profile_device_id(nullptr), 0);
    EXPECT_EQ(mac(), FlashBoard::kMac);
    EXPECT_EQ(id(), FlashBoard::kDeviceId);
    load();
    EXPECT_EQ(mac(), FlashBoard::kMac);
    EXPECT_EQ(id(), FlashBoard::kDeviceId);
}

TEST_F(ProfileTest, MalformedOverridesFallBackToFactoryValues) {
    // Each case is bad in both fields: MAC with 11 or 13 digits, a non-hex digit or a number; id
    // with 39 or 41 characters, a number or null.
    const char* cases[] = {
        "{\"mic_mac\":\"0ABBCC01020\",\"deviceId\":\"0123456789ABCDEF0123456789ABCDEF0123456\"}",
        "{\"mic_mac\":\"0ABBCC0102030\",\"deviceId\":\"0123456789ABCDEF0123456789ABCDEF012345678\"}",
        "{\"mic_mac\":\"0ABBCC01020G\",\"deviceId\":5}",
        "{\"mic_mac\":12,\"deviceId\":null}",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(board_.fill(kProfileMtd, 0xFF));
        put_record(0, text);
        load();
        EXPECT_EQ(mac(), FlashBoard::kMac);
        EXPECT_EQ(id(), FlashBoard::kDeviceId);
    }
}

TEST_F(ProfileTest, InterruptedRecordLeavesPreviousCurrentAndNextSaveIsReadable) {
    // A finished record holding the first id.
    uint32_t next = put_record(0, "{\"deviceId\":\"1111111111111111111111111111111111111111\"}");
    // Length and text written, magic not yet: a power loss mid-save.
    put_record(next, "{\"deviceId\":\"2222222222222222222222222222222222222222\"}", 0xFFFFFFFF);
    load();
    // The unfinished record is skipped and the finished one before it stays current.
    EXPECT_EQ(id(), "1111111111111111111111111111111111111111");

    // The space after the log is not erased: the save must not write into it.
    ASSERT_EQ(set_profile_device_id("3333333333333333333333333333333333333333"), 0);
    load();
    EXPECT_EQ(id(), "3333333333333333333333333333333333333333");
    // After the save the log must start again at 0 with one record, followed by an erased word.
    Bytes flash = board_.read(kProfileMtd);
    EXPECT_EQ(be32(&flash[0]), kMagic) << "rewritten at offset 0 after an erase";
    uint32_t len = be32(&flash[4]);
    // Keeps the index of the following word inside the read buffer.
    ASSERT_LT(len, 1000u);
    // The next header sits at 8 plus the length rounded up to 4, as in put_record.
    EXPECT_EQ(be32(&flash[8 + ((len + 3) & ~3u)]), 0xFFFFFFFFu);
}

TEST_F(ProfileTest, SaveAppendsOnErasedTailAndRestartsOnDirtyTail) {
    uint32_t next = put_record(0, "{\"model\":\"ZR210(US)\"}");
    load();
    ASSERT_EQ(set_profile_device_id("4444444444444444444444444444444444444444"), 0);
    Bytes flash = board_.read(kProfileMtd);
    EXPECT_EQ(be32(&flash[0]), kMagic);
    // 21 is the length of the model text at offset 8.
    EXPECT_EQ(std::string((const char*)&flash[8], 21), "{\"model\":\"ZR210(US)\"}") << "first record kept";
    // On an erased tail the save appends after the existing record instead of erasing.
    EXPECT_EQ(be32(&flash[next]), kMagic) << "appended after the first record";

    struct Dirty {
        const char* name;
        Bytes bytes;
    };
    // Dirty tails: a zero word at the append point, a header with an erased magic but a written
    // length, and one written byte 40 bytes into where the new record would go.
    const Dirty tails[] = {
        {"zero bytes", Bytes(4, 0)},
        {"erased magic word, dirty length", {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x10}},
        {"dirty byte far into the new record", Bytes(1, 0x7F)},
    };
    for (const Dirty& t : tails) {
        SCOPED_TRACE(t.name);
        ASSERT_TRUE(board_.fill(kProfileMtd, 0xFF));
        next = put_record(0, "{\"model\":\"ZR210(US)\"}");
        // Only the single-byte tail goes 40 bytes past the append point; the others start on it.
        uint32_t at = t.bytes.size() == 1 ? next + 40 : next;
        ASSERT_TRUE(board_.write(kProfileMtd, at, t.bytes.data(), t.bytes.size()));
        load();
        ASSERT_EQ(set_profile_device_id("5555555555555555555555555555555555555555"), 0);
        flash = board_.read(kProfileMtd);
        EXPECT_EQ(be32(&flash[0]), kMagic);
        // A changed first record shows the log was erased and rewritten instead of appended after
        // the dirty tail.
        EXPECT_NE(std::string((const char*)&flash[8], 21), "{\"model\":\"ZR210(US)\"}") << "not rewritten at 0";
        load();
        EXPECT_EQ(id(), "5555555555555555555555555555555555555555");
    }
}

TEST_F(ProfileTest, RecordsThatDoNotFitAreIgnored) {
    uint32_t next = put_record(0, "{\"deviceId\":\"6666666666666666666666666666666666666666\"}");
    // Lengths near 2^32, the full partition, and one byte past the end: the first record is 8 + 56
    // = 64 bytes, so 0x10000 - 8 - 64 + 1 = 65463 ends at 0x10001.
    for (int64_t length : {(int64_t)0xFFFFFFF0u, (int64_t)0x10000, (int64_t)(0x10000 - 8 - next + 1)}) {
        SCOPED_TRACE(length);
        put_record(next, "{}", kMagic, length);
        load();
        EXPECT_EQ(id(), "6666666666666666666666666666666666666666");
        // Erasing the bad header again leaves the first record as the last finished one before the
        // next case.
        Bytes wipe(8, 0xFF);
        ASSERT_TRUE(board_.write(kProfileMtd, next, wipe.data(), wipe.size()));
    }
    // A record that exactly fills the partition is accepted.
    ASSERT_TRUE(board_.fill(kProfileMtd, 0xFF));
    std::string text = "{\"deviceId\":\"7777777777777777777777777777777777777777\",\"pad\":\"";
    // The prefix is 62 characters, so the pad is 65536 - 8 - 62 - 2 = 65464 and the text is 65528
    // bytes; with its header the record ends exactly at 0x10000 and needs no padding.
    text += std::string(0x10000 - 8 - text.size() - 2, 'p') + "\"}";
    put_record(0, text);
    load();
    EXPECT_EQ(id(), "7777777777777777777777777777777777777777");
}

TEST_F(ProfileTest, RandomProfileStoreNeverCrashes) {
    for (unsigned seed : {1u, 9u, 123u, 4242u, 0xBEEFu}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        // Random bytes over the whole partition.
        Bytes raw(0x10000);
        for (auto& b : raw) b = (uint8_t)rng();
        // Odd seeds: a chain of valid magics with random lengths and texts.
        if (seed % 2) {
            uint32_t off = 0;
            // Odd seeds lay up to 20 valid headers with lengths under 300; the last gets a full
            // random 32-bit length, and the loop stops once a header would not fit.
            for (int i = 0; i < 20 && off + 8 < raw.size(); i++) {
                put32(&raw[off], kMagic);
                uint32_t len = rng() % 300;
                if (i == 19) len = rng();
                put32(&raw[off + 4], len);
                // Advances by the same padded size that put_record uses.
                off += 8 + ((len + 3) & ~3u);
            }
        }
        ASSERT_TRUE(board_.write(kProfileMtd, 0, raw.data(), raw.size()));
        load();
        // Whatever the store holds, the default model, a 40-character id and a 17-character MAC
        // come back, and a later save must still be readable.
        EXPECT_STREQ(profile_model(), "ZR210(US)");
        EXPECT_EQ(id().size(), 40u);
        EXPECT_EQ(mac().size(), 17u);
        ASSERT_EQ(set_profile_device_id("8888888888888888888888888888888888888888"), 0);
        load();
        EXPECT_EQ(id(), "8888888888888888888888888888888888888888");
    }
}

TEST(ProfileHelpers, HexAndMacForms) {
    struct Case {
        const char* text;
        int n;
        int rc;
        Bytes out;
    };
    const Case cases[] = {
        {"A1b2C3d4E5f6", 6, 0, {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}},
        {"00ff", 2, 0, {0x00, 0xFF}},
        {"00fg", 2, -1, {}},
        {"0", 1, -1, {}},
        {"", 1, -1, {}},
        {"", 0, 0, {}},
        {"12 4", 2, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t out[8];
        // A fill of 0x55 would show any byte the call failed to write.
        memset(out, 0x55, sizeof out);
        EXPECT_EQ(hex_to_bytes(c.text, out, c.n), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(Bytes(out, out + c.n), c.out);
        }
    }
    uint8_t out[2];
    // A null text or null output fails with -1.
    EXPECT_EQ(hex_to_bytes(nullptr, out, 2), -1);
    EXPECT_EQ(hex_to_bytes("0000", nullptr, 2), -1);

    const uint8_t m[6] = {0x0a, 0x1b, 0xfc, 0x00, 0x9d, 0xe0};
    char compact[13], colon[18];
    // Compact form is 12 upper-case digits with no separators.
    mac_compact(m, compact);
    mac_colon(m, colon);
    EXPECT_STREQ(compact, "0A1BFC009DE0");
    EXPECT_STREQ(colon, "0A:1B:FC:00:9D:E0");
}

// Atomic since count_reboot may run from the timer service while the test polls.
std::atomic<int> g_reboots{0};
void count_reboot() { g_reboots++; }

TEST_F(ProfileTest, RebootAfterStartsOneTimerAndIgnoresLaterCalls) {
    ASSERT_EQ(osal_timer_service_start(), 0);
    profile_set_reboot_action(count_reboot);
    g_reboots = 0;
    // A delay of 0 reboots during the call itself.
    reboot_after(0);
    EXPECT_EQ(g_reboots.load(), 1) << "0 reboots at once";

    g_reboots = 0;
    uint64_t start = osal_time_ms();
    // The delay is in seconds, as the wait of at least 900 ms below shows.
    reboot_after(1);
    reboot_after(1);
    reboot_after(0);   // a timer is pending: nothing happens
    EXPECT_EQ(g_reboots.load(), 0);
    while (g_reboots.load() == 0 && osal_time_ms() - start < 5000) osal_sleep_ms(20);
    EXPECT_EQ(g_reboots.load(), 1);
    EXPECT_GE(osal_time_ms() - start, 900u);
    // Waits past the time a second timer would have fired.
    osal_sleep_ms(1500);
    EXPECT_EQ(g_reboots.load(), 1) << "the second call must not start a second timer";
}

// ---- get_sysinfo ----------------------------------------------------------------

std::vector<std::string> member_names(const JsonValue* obj) {
    // Names of an object's members in order; a null object gives an empty list and an unnamed
    // member gives "".
    std::vector<std::string> names;
    for (const JsonValue* v = obj ? obj->value.child : nullptr; v; v = v->next) names.push_back(v->name ? v->name : "");
    return names;
}

// Builds the context from JSON text, calls sysinfo_get with empty params and frees params at once;
// ctx and result live until the Reply is destroyed.
struct Reply {
    JsonValue* ctx = nullptr;
    JsonValue* result = nullptr;
    int rc = 0;
    explicit Reply(const char* context) {
        ctx = json_parse(context);
        result = json_create_object();
        JsonValue* params = json_create_object();
        rc = sysinfo_get(params, ctx, result);
        json_delete(params);
    }
    ~Reply() {
        json_delete(ctx);
        json_delete(result);
    }
    // The pointer belongs to result and is valid only while the Reply lives.
    const char* str(const char* key) const { return json_string_value(json_object_get(result, key)); }
};

TEST_F(ProfileTest, SysinfoMembersInOrder) {
    load();
    Reply r("{\"protocol\":\"udp\",\"source\":\"local\"}");
    ASSERT_EQ(r.rc, 0);
    // The member order of the reply is fixed and checked as a whole.
    const std::vector<std::string> keys = {"sw_ver", "hw_ver", "model", "deviceId", "oemId", "hwId", "rssi",
                                           "longitude_i", "latitude_i", "alias", "status", "mic_type",
                                           "feature", "mac", "updating", "led_off", "children", "child_num",
                                           "ntc_state"};
    EXPECT_EQ(member_names(r.result), keys);
    EXPECT_STREQ(r.str("sw_ver"), "1.0.15 Build 200825 Rel.111911");
    EXPECT_STREQ(r.str("model"), "ZR210(US)");
    EXPECT_STREQ(r.str("deviceId"), FlashBoard::kDeviceId);
    EXPECT_STREQ(r.str("oemId"), profile_oem_id());
    EXPECT_STREQ(r.str("hwId"), profile_hw_id());
    EXPECT_STREQ(r.str("mic_type"), "REZ.ORAZUDOZIROZORU");
    EXPECT_STREQ(r.str("feature"), "TIM");
    EXPECT_STREQ(r.str("mac"), FlashBoard::kMac);
    // The simulated board reports two children.
    EXPECT_EQ(json_object_get(r.result, "child_num")->value.i, 2);
    const char* status = r.str("status");
    ASSERT_NE(status, nullptr);
    // Either status is allowed, since it depends on the device's setup state.
    EXPECT_TRUE(!strcmp(status, "new") || !strcmp(status, "configured"));
}

TEST_F(ProfileTest, SysinfoChildIdsDependOnProtocol) {
    load();
    for (const char* proto : {"udp", "tcp"}) {
        SCOPED_TRACE(proto);
        Reply r((std::string("{\"protocol\":\"") + proto + "\"}").c_str());
        ASSERT_EQ(r.rc, 0);
        JsonValue* children = json_object_get(r.result, "children");
        ASSERT_TRUE(json_is_array(children));
        int n = json_array_size(children);
        EXPECT_LE(n, 2);
        for (int i = 0; i < n; i++) {
            JsonValue* c = json_array_get(children, i);
            const std::vector<std::string> keys = {"id", "state", "alias", "on_time", "next_action"};
            EXPECT_EQ(member_names(c), keys);
            const char* cid = json_string_value(json_object_get(c, "id"));
            ASSERT_NE(cid, nullptr);
            std::string s = cid;
            std::string digits = s.substr(s.size() - 2);
            EXPECT_TRUE(digits == "00" || digits == "01") << s;
            // Over tcp a child id is the full device id plus two digits; otherwise it is the two
            // digits alone.
            if (!strcmp(proto, "tcp")) {
                EXPECT_EQ(s, std::string(FlashBoard::kDeviceId) + digits);
            } else {
                EXPECT_EQ(s.size(), 2u);
            }
            JsonValue* next = json_object_get(c, "next_action");
            ASSERT_TRUE(json_is_object(next));
            int type = json_object_get(next, "type")->value.i;
            // "schd_sec" is present exactly when the action type is not -1.
            EXPECT_EQ(json_object_get(next, "schd_sec") != nullptr, type != -1);
        }
    }
    // Without a context the ids are the short form.
    JsonValue* result = json_create_object();
    // Null params and context are accepted.
    EXPECT_EQ(sysinfo_get(nullptr, nullptr, result), 0);
    JsonValue* first = json_array_get(json_object_get(result, "children"), 0);
    // The check runs only when a first child exists.
    if (first) {
        EXPECT_EQ(strlen(json_string_value(json_object_get(first, "id"))), 2u);
    }
    json_delete(result);
}

TEST_F(ProfileTest, SysinfoReportsTidOnlyWithTheFlag) {
    load();
    {
        Reply r("{\"protocol\":\"tcp\"}");
        // The default row has the flag clear, so "tid" is absent.
        EXPECT_EQ(json_object_get(r.result, "tid"), nullptr);
    }
    static ModelProfile rows[1];
    rows[0] = *profile();
    rows[0].tid_flag = 1;
    profile_register_table(rows, 1);
    load();
    Reply r("{\"protocol\":\"tcp\"}");
    ASSERT_EQ(r.rc, 0);
    std::vector<std::string> names = member_names(r.result);
    ASSERT_FALSE(names.empty());
    // With the flag set, "tid" is appended as the last member.
    EXPECT_EQ(names.back(), "tid");
    EXPECT_TRUE(json_is_string(json_object_get(r.result, "tid")));
}

}  // namespace
