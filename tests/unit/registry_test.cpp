// Request module registry and runtime module table walkers.
#include <gtest/gtest.h>

#include <string>

#include "app/registry.h"

namespace {

int handler_a(JsonValue*, JsonValue*, JsonValue*) { return 1; }
int handler_b(JsonValue*, JsonValue*, JsonValue*) { return 2; }

// A table ends at the entry with an empty name; kMethodsB has an entry after that end which must
// never be found.
const MethodEntry kMethodsA[] = {{"get", handler_a}, {"alias_of_get", handler_a}, {"", nullptr}};
const MethodEntry kMethodsB[] = {{"get", handler_b}, {"", nullptr}, {"after_end", handler_b}};

// Resetting around each test keeps registrations from leaking into the next one.
class RequestRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { request_registry_reset(); }
    void TearDown() override { request_registry_reset(); }
};

TEST_F(RequestRegistryTest, LookupIsExactAndFirstRegistrationWins) {
    static const RequestModule first = {"mod", kMethodsA};
    static const RequestModule duplicate = {"mod", kMethodsB};
    static const RequestModule other = {"other", kMethodsB};
    register_request_module(&first);
    register_request_module(&duplicate);
    register_request_module(&other);

    // For a duplicate name the first registration is returned; matching is exact and
    // case-sensitive.
    EXPECT_EQ(find_request_module("mod"), &first);
    EXPECT_EQ(find_request_module("other"), &other);
    EXPECT_EQ(find_request_module("Mod"), nullptr);
    EXPECT_EQ(find_request_module("mo"), nullptr);
    EXPECT_EQ(find_request_module("mod "), nullptr);
    // A null name finds nothing.
    EXPECT_EQ(find_request_module(nullptr), nullptr);
}

TEST_F(RequestRegistryTest, ModuleWithoutMethodsIsNeverMatched) {
    static const RequestModule empty = {"mod", nullptr};
    static const RequestModule later = {"mod", kMethodsB};
    register_request_module(&empty);
    // A module without a method table is skipped, and a later one with the same name is found.
    EXPECT_EQ(find_request_module("mod"), nullptr);
    register_request_module(&later);
    EXPECT_EQ(find_request_module("mod"), &later);
}

TEST_F(RequestRegistryTest, TwentyFirstModuleIsDropped) {
    // Static because the registry is given pointers to these modules, whose names point into these
    // strings.
    static std::string names[REQUEST_MODULE_MAX + 1];
    static RequestModule mods[REQUEST_MODULE_MAX + 1];
    for (int i = 0; i <= REQUEST_MODULE_MAX; i++) {
        names[i] = "m" + std::to_string(i);
        mods[i] = {names[i].c_str(), kMethodsA};
        register_request_module(&mods[i]);
    }
    // The first REQUEST_MODULE_MAX registrations are kept and the next one is dropped.
    EXPECT_EQ(find_request_module("m0"), &mods[0]);
    EXPECT_EQ(find_request_module("m19"), &mods[19]);
    EXPECT_EQ(find_request_module("m20"), nullptr);
}

TEST_F(RequestRegistryTest, MethodLookupStopsAtTheTableEnd) {
    static const RequestModule a = {"a", kMethodsA};
    static const RequestModule b = {"b", kMethodsB};
    EXPECT_EQ(find_method(&a, "get"), handler_a);
    EXPECT_EQ(find_method(&a, "alias_of_get"), handler_a);   // one handler, two names
    EXPECT_EQ(find_method(&a, "GET"), nullptr);
    EXPECT_EQ(find_method(&b, "get"), handler_b);
    // The search stops at the empty-name entry, so entries after it and an empty name find
    // nothing.
    EXPECT_EQ(find_method(&b, "after_end"), nullptr);
    EXPECT_EQ(find_method(&b, ""), nullptr);
    // A null module finds nothing.
    EXPECT_EQ(find_method(nullptr, "get"), nullptr);
}

// Records the order in which the walkers call hooks.
std::string g_calls;
void init1() { g_calls += "i1 "; }
void start1() { g_calls += "s1 "; }
void start2() { g_calls += "s2 "; }
void init3() { g_calls += "i3 "; }

TEST(RuntimeModuleTable, WalkersCallPresentHooksInTableOrder) {
    static const RuntimeModuleHooks h1 = {init1, start1, nullptr, nullptr, nullptr, nullptr};
    static const RuntimeModuleHooks h2 = {nullptr, start2, nullptr, nullptr, nullptr, nullptr};
    static const RuntimeModuleHooks h3 = {init3, nullptr, nullptr, nullptr, nullptr, nullptr};
    RuntimeModule table[] = {
        {"one", 0, CONFIG_NONE, &h1},
        {"absent", 0, CONFIG_NONE, nullptr},
        {"two", 0, CONFIG_NONE, &h2},
        {"three", 0, CONFIG_TEXT, &h3},
    };
    int saved_count = 0;
    // The device table is saved so it can be put back after the test.
    RuntimeModule* saved = modules_table(&saved_count);

    modules_register_table(table, 4);
    int count = 0;
    EXPECT_EQ(modules_table(&count), table);
    EXPECT_EQ(count, 4);
    g_calls.clear();
    modules_init_all();
    modules_start_all();
    // Every init runs before any start, each in table order; null hooks and a module with no hooks
    // are skipped.
    EXPECT_EQ(g_calls, "i1 i3 s1 s2 ");

    // Restores the device table for later tests.
    modules_register_table(saved, (uint8_t)saved_count);
}

// The device's table: names (data-set names in flash), kinds and order are
// fixed.  A module that is built has no hook beyond its own, and exactly its
// data-set hooks (one without set_defaults would keep stale settings after a
// reset; one with a stray load would be fed text it cannot read).  An init or
// start with nothing to do may be left out: the walkers skip it.
TEST(RuntimeModuleTable, DeviceTableHasTheThirteenModulesAndTheirHooks) {
    // One bit per hook: init, start, set_defaults, load, save and after_reset.
    enum { I = 1, S = 2, D = 4, L = 8, V = 16, A = 32, ALL = 63 };
    struct Row {
        const char* name;
        uint8_t kind;
        int hooks;
    } want[RUNTIME_MODULE_COUNT] = {
        {"app", CONFIG_NONE, I | S},          {"monitor", CONFIG_NONE, I | S},
        {"httpc", CONFIG_NONE, I | S},        {"trait", CONFIG_TEXT, I | S | D | L | V},
        {"temp_detect", CONFIG_NONE, I | S},  {"netif", CONFIG_TEXT, ALL},
        {"app", CONFIG_NONE, I | S},          {"timezone", CONFIG_TEXT, I | S | D | L | V},
        {"usage", CONFIG_NONE, I | S | D},    {"schedule", CONFIG_BINARY, I | S | D | V | A},
        {"cloud", CONFIG_TEXT, ALL},          {"iot_api", CONFIG_NONE, I | S},
        {"auto_update", CONFIG_NONE, S},
    };
    for (int i = 0; i < RUNTIME_MODULE_COUNT; i++) {
        const RuntimeModule& m = g_runtime_modules[i];
        EXPECT_STREQ(m.name, want[i].name) << i;
        EXPECT_EQ(m.config_kind, want[i].kind) << m.name;
        const RuntimeModuleHooks* h = m.hooks;
        // A module without hooks is checked only for name and kind.
        if (!h) continue;   // subsystem not built yet
        int have = (h->init ? I : 0) | (h->start ? S : 0) | (h->set_defaults ? D : 0) |
                   (h->load ? L : 0) | (h->save ? V : 0) | (h->after_reset ? A : 0);
        // A module may have no hook outside its allowed set.
        EXPECT_EQ(have & ~want[i].hooks, 0) << i << " " << m.name;
        // Data-set hooks must match exactly; only init and start may be left out.
        EXPECT_EQ(have & (D | L | V | A), want[i].hooks & (D | L | V | A)) << i << " " << m.name;
    }
    // The second "app" is the local server and dispatcher.
    EXPECT_EQ(g_runtime_modules[6].hooks, &app_module_hooks);
    EXPECT_NE(g_runtime_modules[0].hooks, &app_module_hooks);
}

}  // namespace
