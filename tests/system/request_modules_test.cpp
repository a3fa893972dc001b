// Every request module of the registry as linked answers every one of its
// methods: the dispatcher never says "module not support" (-1) or "member
// not support" (-2) for a method the module's table lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/registry.h"
#include "tests/support/sim_plug.h"
#include "tests/system/plug_requests.h"

namespace {

struct Linked {
    const char* module;
    const MethodEntry* methods;
};

// Methods that restart or wipe the plug even when asked with nonsense: their
// presence in the table is checked, they are not called.
bool destructive(const std::string& m) { return m == "reboot" || m == "reset"; }

TEST(RequestModules, EveryLinkedModuleAnswersEveryMethodItLists) {
    const Linked linked[] = {
        {"system", system_methods},
        {"netif", netif_methods},
        {"time", time_methods},
        {"cnCloud", cncloud_methods},
        {"schedule", schedule_methods},
        {"anti_theft", anti_theft_methods},
        {"count_down", count_down_methods},
        {"ZirevEvad_debug", debug_methods},
        {"hearth.iot.smartpowerstrip.manage", smartpowerstrip_methods},
        {"hearth.common.debug", common_debug_methods},
    };
    SimPlug plug;
    ASSERT_TRUE(plug.ready()) << plug.output();
    for (const Linked& l : linked) {
        ASSERT_NE(l.methods, nullptr) << l.module << " is not linked in";
        int count = 0;
        for (const MethodEntry* e = l.methods; e->handler; e++) {
            count++;
            if (destructive(e->name)) continue;
            // Parameters of the wrong kind: every handler must still be
            // found and answer with its own code.
            std::string reply = plug.request_tcp(make_request(l.module, e->name, "{\"__probe\":[]}"), 20000);
            int err = err_code(reply, l.module, e->name);
            EXPECT_NE(err, -999) << l.module << "." << e->name << " gave no answer: " << reply;
            EXPECT_NE(err, -1) << l.module << "." << e->name;
            EXPECT_NE(err, -2) << l.module << "." << e->name;
        }
        EXPECT_GT(count, 0) << l.module;
        // A name the table does not list is refused by the module, not the
        // registry.
        std::string reply = plug.request_tcp(make_request(l.module, "no_such_method"));
        EXPECT_EQ(err_code(reply, l.module, "no_such_method"), -2) << l.module << ": " << reply;
    }
    EXPECT_TRUE(plug.running());
}

}  // namespace
