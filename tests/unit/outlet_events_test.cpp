// Outlet event handling in process: rule actions, the over-temperature lock,
// button clicks, outlet resets and the (2, x) records the outlets announce,
// on a simulated board with "tGpio" driving its files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/bus.h"
#include "app/osal.h"
#include "app/registry.h"
#include "device/dset.h"
#include "device/nvram.h"
#include "device/outlets.h"
#include "device/state_cache.h"
#include "device/trait_internal.h"
#include "tests/unit/flash_board.h"

namespace {

// Only the "trait" module is registered while these tests run; SetUp swaps this one-entry table in
// and TearDown puts the saved table back.
RuntimeModule g_trait_only[1] = {{"trait", 0, CONFIG_TEXT, &trait_module_hooks}};

// Every outlet record announced, and a marker that all earlier queued events
// have been delivered.
struct Seen {
    // Guards records, which probe appends to from the bus delivery thread while the test reads it.
    std::mutex m;
    // Each entry pairs the event's param (such as OUTLET_EV_CHANGED or OUTLET_EV_RESET) with the
    // record decoded from its payload.
    std::vector<std::pair<int, ItemRecord>> records;
    // Holds the param of the latest EV_TIME_SET seen; drain waits for it to equal its own mark.
    std::atomic<int> marker{0};
};
Seen g_seen;
// Subscribed again in every SetUp after bus_reset_for_test, to EV_OUTLET and EV_TIME_SET only.
BusSubscriber g_probe;

// Bus callback: decodes outlet events into g_seen.records under the lock, and uses EV_TIME_SET
// purely as a delivery marker for drain.
void probe(const BusEvent* ev) {
    if (ev->id == EV_OUTLET) {
        ItemRecord rec;
        item_record_from_event(ev, &rec);
        std::lock_guard<std::mutex> hold(g_seen.m);
        g_seen.records.emplace_back(ev->param, rec);
    } else if (ev->id == EV_TIME_SET) {
        g_seen.marker.store(ev->param);
    }
}

void publish(int id, int param, const void* payload, size_t len, bool sync) {
    // Zeroed first, so payload bytes past len, and the whole payload when none is given, read as
    // zero to the handlers.
    BusEvent ev;
    memset(&ev, 0, sizeof ev);
    ev.id = id;
    ev.param = param;
    // len is not checked against the payload's size; callers pass structs that fit.
    if (payload) memcpy(ev.payload, payload, len);
    if (sync) {
        bus_publish_sync(&ev);
    } else {
        bus_publish_async(&ev);
    }
}

// Waits until every event queued so far has been delivered.
void drain() {
    // Starts at 1000 and grows on every call, so a marker left by an earlier drain can never
    // satisfy the current wait.
    static int next = 1000;
    int mark = ++next;
    publish(EV_TIME_SET, mark, nullptr, 0, false);
    // Gives up silently after 300 x 10 ms = 3 s; a missed delivery then shows up in the caller's
    // expectations.
    for (int i = 0; i < 300 && g_seen.marker.load() != mark; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Only action[0] carries the wanted state. The drain afterwards makes outlet_state and records()
// reflect this action before the caller checks them.
void rule_action(uint32_t outlet, uint32_t source, uint8_t state) {
    RuleActionPayload p;
    memset(&p, 0, sizeof p);
    p.outlet_id = outlet;
    p.source = source;
    p.action[0] = state;
    publish(EV_RULE_ACTION, 0, &p, sizeof p, false);
    drain();
}

class OutletEventsTest : public ::testing::Test {
protected:
    // The once-only block holds process-wide services that must not be started twice. Everything
    // after it runs for each test: items are registered and reset to defaults before the bus is
    // reset and the modules are initialised.
    void SetUp() override {
        ASSERT_TRUE(board_.create());
        static bool once = false;
        if (!once) {
            once = true;
            bus_init();
            osal_timer_service_start();
            dset_lock_create();
            outlets_board_setup();
        }
        // Saved so TearDown can hand the table back to other tests in this process.
        saved_table_ = modules_table(&saved_count_);
        modules_register_table(g_trait_only, 1);
        dset_derive_key();
        state_cache_forget_positions();
        trait_register_items();
        trait_module_hooks.set_defaults(0);

        bus_reset_for_test();
        gpio_module_hooks.init();
        gpio_module_hooks.start();
        trait_module_hooks.init();
        bus_subscriber_init(&g_probe, probe);
        bus_subscribe(&g_probe, EV_OUTLET);
        bus_subscribe(&g_probe, EV_TIME_SET);
        bus_register(&g_probe);
        publish(EV_OVERHEAT, 1, nullptr, 0, true);   // no lock left from an earlier test
        // Cleared last, so records produced by SetUp's own events are not counted by the tests.
        std::lock_guard<std::mutex> hold(g_seen.m);
        g_seen.records.clear();
    }
    void TearDown() override {
        bus_reset_for_test();
        // Later tests in this process read the outlets: leave them off.
        trait_module_hooks.set_defaults(0);
        set_led_off_mode(0);
        modules_register_table(saved_table_, (uint8_t)saved_count_);
    }

    // Gives -1 when the simulated board's output file cannot be read.
    int output(const char* name) {
        int v = -1;
        return sim_board_read_output(board_.dir().c_str(), name, &v) == 0 ? v : -1;
    }
    // Outputs are driven through the board's files, so they are polled for up to 200 x 10 ms = 2
    // s.
    bool wait_output(const char* name, int value) {
        for (int i = 0; i < 200; i++) {
            if (output(name) == value) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Returns a copy taken under the lock, so the caller can inspect it while probe keeps
    // appending.
    std::vector<std::pair<int, ItemRecord>> records() {
        std::lock_guard<std::mutex> hold(g_seen.m);
        return g_seen.records;
    }

    FlashBoard board_;
    RuntimeModule* saved_table_ = nullptr;
    int saved_count_ = 0;
};

TEST_F(OutletEventsTest, RuleActionsSwitchWithTheirSourceAndSkipBadOnes) {
    rule_action(0x100, RULE_SRC_SCHEDULE, 1);
    EXPECT_EQ(outlet_state(0x100), 1);
    // Outlet 0x100 drives switch_ctrl_out2 and its LED switch_led1 here; 0x101 drives
    // switch_ctrl_out1.
    EXPECT_TRUE(wait_output("switch_ctrl_out2", 1));
    EXPECT_TRUE(wait_output("switch_led1", 1));
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].first, OUTLET_EV_CHANGED);
    EXPECT_EQ(recs[0].second.id, 0x100u);
    EXPECT_EQ(recs[0].second.value, 1);
    // A relay change announces only the state flag, with the rule's source given as text.
    EXPECT_EQ(recs[0].second.flags, ITEM_F_STATE);
    EXPECT_EQ(recs[0].second.changed, ITEM_CHANGED_RELAY);
    EXPECT_STREQ(recs[0].second.u.source, "schedule");

    rule_action(0x101, RULE_SRC_AWAY, 1);
    EXPECT_EQ(outlet_state(0x101), 1);
    EXPECT_STREQ(records().back().second.u.source, "away");

    // Not an outlet, a state other than 0/1, an unknown source, no change.
    rule_action(0x000, RULE_SRC_TIMER, 0);
    rule_action(0x3FF, RULE_SRC_TIMER, 0);
    rule_action(0x100, RULE_SRC_TIMER, 2);
    rule_action(0x100, 4, 0);
    rule_action(0x100, 0, 0);
    // 0x101 is already on, so this valid action changes nothing and announces nothing.
    rule_action(0x101, RULE_SRC_TIMER, 1);
    EXPECT_EQ(outlet_state(0x100), 1);
    EXPECT_EQ(outlet_state(0x101), 1);
    // Only the two actions that really switched an outlet produced records.
    EXPECT_EQ(records().size(), 2u);
}

TEST_F(OutletEventsTest, OverheatSwitchesOffAndLocksUntilRecovered) {
    rule_action(0x100, RULE_SRC_TIMER, 1);
    rule_action(0x101, RULE_SRC_TIMER, 1);
    ASSERT_TRUE(wait_output("switch_ctrl_out1", 1));

    // Param 0 raises the over-temperature condition; publishing synchronously lets the lock and
    // the switched-off states be checked at once.
    publish(EV_OVERHEAT, 0, nullptr, 0, true);
    EXPECT_EQ(hardware_locked(), 1);
    EXPECT_EQ(outlet_state(0x100), 0);
    EXPECT_EQ(outlet_state(0x101), 0);
    EXPECT_STREQ(records().back().second.u.source, "hardware");
    EXPECT_TRUE(wait_output("switch_ctrl_out1", 0));
    EXPECT_TRUE(wait_output("switch_ctrl_out2", 0));

    // Rule actions and clicks are dropped while locked.
    rule_action(0x100, RULE_SRC_SCHEDULE, 1);
    ButtonClickPayload click = {0x101};
    publish(EV_BUTTON, BUTTON_EV_CLICK, &click, sizeof click, false);
    drain();
    EXPECT_EQ(outlet_state(0x100), 0);
    EXPECT_EQ(outlet_state(0x101), 0);

    // Param 1 clears the lock, after which actions and clicks switch outlets again.
    publish(EV_OVERHEAT, 1, nullptr, 0, true);
    EXPECT_EQ(hardware_locked(), 0);
    rule_action(0x100, RULE_SRC_SCHEDULE, 1);
    EXPECT_EQ(outlet_state(0x100), 1);
    publish(EV_BUTTON, BUTTON_EV_CLICK, &click, sizeof click, false);
    drain();
    EXPECT_EQ(outlet_state(0x101), 1);
    // A button click is announced with the source "manual".
    EXPECT_STREQ(records().back().second.u.source, "manual");
    EXPECT_TRUE(wait_output("switch_ctrl_out1", 1));
}

TEST_F(OutletEventsTest, OutletResetRestoresDefaultsAndKeepsThemStored) {
    ItemRecord rec;
    memset(&rec, 0, sizeof rec);
    rec.id = 0x101;
    strcpy(rec.alias, "Desk");
    rec.value = 1;
    rec.flags = ITEM_F_ALIAS | ITEM_F_STATE;
    ASSERT_EQ(item_set(0x101, &rec), 0);
    // item_set returns 0 when the record was applied and 2 when it matched what was already held.
    EXPECT_EQ(item_set(0x101, &rec), 2);   // nothing changes the second time
    ASSERT_TRUE(wait_output("switch_ctrl_out1", 1));

    OutletResetPayload p = {0x101};
    publish(EV_RESET, 0, &p, sizeof p, false);
    drain();
    ItemRecord now;
    ASSERT_EQ(item_get(0x101, &now), 0);
    EXPECT_EQ(now.value, 0);
    EXPECT_EQ(std::string(now.alias), "Lumo_Smart Plug_4455_1");
    EXPECT_EQ(records().back().first, OUTLET_EV_RESET);
    EXPECT_TRUE(wait_output("switch_ctrl_out1", 0));

    // The stored image holds the reset values: a fresh load reads them back.
    trait_register_items();
    trait_module_hooks.set_defaults(0);
    state_cache_forget_positions();
    dset_load_all();
    ASSERT_EQ(item_get(0x101, &now), 0);
    EXPECT_EQ(std::string(now.alias), "Lumo_Smart Plug_4455_1");
    EXPECT_EQ(now.value, 0);
    uint8_t mark[4];
    ASSERT_EQ(osal_nvram_read(NVRAM_CONFIG, DSET_OFF_RESET_MARK, mark, 4), 4);
    // The reset mark in the config area reads back as 1, big-endian.
    EXPECT_EQ(get_be32(mark), 1u);
}

// The "trait" data set as it is stored: every value is read from its key,
// and saving writes the same text back, key for key.
TEST_F(OutletEventsTest, StoredTraitTextLoadsEveryValueAndSavesBackTheSameText) {
    // Compared as a string with what save produces, so key order and spacing here must match the
    // saved form exactly.
    const char* const STORED =
        R"({"device_0":{"name":"Hall","la":377749,"lo":-1224194,"led_off":1},"slot_array":[1,0],)"
        R"("plug_0":{"on_off":1,"name":"Lamp"},"plug_1":{"on_off":0,"name":"Fan"}})";
    trait_module_hooks.load(STORED);
    ItemRecord dev;
    ASSERT_EQ(item_get(ITEM_DEVICE, &dev), 0);
    EXPECT_STREQ(dev.alias, "Hall");
    // Coordinates are stored as the integers la and lo and held as latitude_i and longitude_i.
    EXPECT_EQ(dev.u.loc.latitude_i, 377749);
    EXPECT_EQ(dev.u.loc.longitude_i, -1224194);
    EXPECT_EQ(dev.value, 1);
    ItemRecord out;
    ASSERT_EQ(item_get(0x100, &out), 0);
    EXPECT_STREQ(out.alias, "Lamp");
    EXPECT_EQ(out.value, 1);
    ASSERT_EQ(item_get(0x101, &out), 0);
    EXPECT_STREQ(out.alias, "Fan");
    EXPECT_EQ(out.value, 0);
    // slot_array gives each outlet's slot in order: [1,0] puts 0x100 in slot 1 and 0x101 in slot
    // 0.
    EXPECT_EQ(outlet_slot(0x100), 1);
    EXPECT_EQ(outlet_slot(0x101), 0);

    int32_t len = 0;
    char* saved = static_cast<char*>(trait_module_hooks.save(&len));
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(std::string(saved), STORED);
    free(saved);

    // Keys that are missing keep their defaults; a slot array of another
    // length is not taken.
    trait_module_hooks.load(R"({"plug_1":{"name":"Fan"},"slot_array":[1,0,1]})");
    ASSERT_EQ(item_get(ITEM_DEVICE, &dev), 0);
    // "Hall" from the previous load did not survive: each load starts again from the defaults.
    EXPECT_EQ(std::string(dev.alias), "CORVANE_Smart Plug_4455");
    EXPECT_EQ(dev.value, 0);
    ASSERT_EQ(item_get(0x101, &out), 0);
    EXPECT_STREQ(out.alias, "Fan");
    // The three-entry array was refused, so 0x100 is back at its default slot 0 rather than
    // keeping the earlier 1.
    EXPECT_EQ(outlet_slot(0x100), 0);
}

TEST_F(OutletEventsTest, CloudRemovalResetsEverySetting) {
    // The status LED shows steady white (connected) until led_off darkens it.
    publish(EV_NETWORK, 0, nullptr, 0, false);
    drain();
    EXPECT_TRUE(wait_output("tricolor_white", 1));
    ItemRecord rec;
    memset(&rec, 0, sizeof rec);
    rec.id = ITEM_DEVICE;
    strcpy(rec.alias, "Hall");
    rec.value = 1;
    rec.flags = ITEM_F_ALIAS | ITEM_F_LED_OFF;
    ASSERT_EQ(item_set(ITEM_DEVICE, &rec), 0);
    rule_action(0x100, RULE_SRC_TIMER, 1);
    EXPECT_EQ(led_off_mode(), 1);
    EXPECT_TRUE(wait_output("tricolor_white", 0));

    // Removal from the cloud resets the device record, the outlet states and led_off to their
    // defaults.
    publish(EV_CLOUD_BIND, CLOUD_BIND_REMOVED, nullptr, 0, false);
    drain();
    ItemRecord dev;
    ASSERT_EQ(item_get(ITEM_DEVICE, &dev), 0);
    EXPECT_EQ(std::string(dev.alias), "CORVANE_Smart Plug_4455");
    EXPECT_EQ(dev.value, 0);
    EXPECT_EQ(outlet_state(0x100), 0);
    EXPECT_EQ(led_off_mode(), 0);
    EXPECT_TRUE(wait_output("switch_ctrl_out2", 0));
    // The reset cleared led_off, so the status LED shows its colour again
    // rather than staying dark until the next network state.
    EXPECT_TRUE(wait_output("tricolor_white", 1));
    EXPECT_EQ(output("tricolor_red"), 0);

    // Unbinding (0, 1) leaves the settings alone.
    rule_action(0x100, RULE_SRC_TIMER, 1);
    // Any other bind param, such as 1, leaves the outlet on.
    publish(EV_CLOUD_BIND, 1, nullptr, 0, false);
    drain();
    EXPECT_EQ(outlet_state(0x100), 1);
}

}  // namespace
