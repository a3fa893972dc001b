// Power cuts during settings saves and relay switches (see power_cut_run.h).
#include "tests/support/power_cut_run.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "board/sim_board.h"
#include "tests/system/plug_requests.h"

namespace {

// Time allowed for each change request to be answered.
const int REQUEST_MS = 5000;
// Time a powered-on plugd has to answer again.
const int POWER_ON_MS = 15000;
// After answering, plugd must still be running this long later.
const int STAYS_UP_MS = 300;

void pause_ms(int ms) {
    // No retry on EINTR, so a signal can shorten the pause.
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// No escaping is done; callers pass only setting-N names.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

const char* cut_outcome_name(CutOutcome o) {
    switch (o) {
        case CutOutcome::no_cut: return "no cut";
        case CutOutcome::kept: return "kept the change";
        case CutOutcome::lost_change: return "lost the change";
        case CutOutcome::lost_all: return "lost all settings";
        case CutOutcome::bad: return "BAD";
    }
    // Reached only for a value outside the enum.
    return "?";
}

bool PlugSettings::operator==(const PlugSettings& o) const {
    // ok is compared as well, so two settings that both had no answer compare equal.
    return ok == o.ok && alias == o.alias && outlet_alias[0] == o.outlet_alias[0] &&
           outlet_alias[1] == o.outlet_alias[1] && state[0] == o.state[0] && state[1] == o.state[1];
}

std::string PlugSettings::text() const {
    if (!ok) return "(no answer)";
    return "alias \"" + alias + "\", outlets \"" + outlet_alias[0] + "\" " + std::to_string(state[0]) +
           ", \"" + outlet_alias[1] + "\" " + std::to_string(state[1]);
}

PowerCutRun::PowerCutRun(SimPlug& plug, unsigned seed) : plug_(plug), rng_(seed) {}

PlugSettings PowerCutRun::read_settings() {
    PlugSettings s;
    // get_sysinfo over UDP with a 2 s limit; no reply, an unparsable one, or one not listing
    // exactly two children leaves ok false with both states at -1.
    SysInfo info = parse_sysinfo(plug_.request_udp(sys_request("get_sysinfo"), 2000));
    if (!info.ok || info.children.size() != 2) return s;
    s.alias = info.alias;
    for (int i = 0; i < 2; i++) {
        s.outlet_alias[i] = info.children[i].alias;
        s.state[i] = info.children[i].state;
    }
    s.ok = true;
    return s;
}

PlugSettings PowerCutRun::defaults() const {
    // What a blank configuration should read as: the default aliases for this plug and both relays
    // off.
    PlugSettings d;
    d.ok = true;
    d.alias = default_device_alias(plug_);
    for (int i = 0; i < 2; i++) {
        d.outlet_alias[i] = default_outlet_alias(plug_, i);
        d.state[i] = 0;
    }
    return d;
}

uint64_t PowerCutRun::config_flash_ops() {
    SimFlashStats st;
    // Erase plus write counters of the mtd6 partition since the board was created, or 0 if the
    // stats cannot be read; callers use only the difference around one request.
    if (sim_board_flash_stats(plug_.dir().c_str(), &st) < 0) return 0;
    int i = sim_mtd_index(6);
    return st.erases[i] + st.writes[i];
}

bool PowerCutRun::prepare() {
    // An err_code of 0 means the plug accepted the new alias.
    auto ok = [&](const std::string& params, const std::vector<std::string>& ids) {
        return err_code(plug_.request_udp(sys_request("set_dev_alias", params, ids)), "system",
                        "set_dev_alias") == 0;
    };
    bool good = ok("{\"alias\":\"device-kept\"}", {}) &&
                ok("{\"alias\":\"outlet-0-kept\"}", {child_id(plug_, 0)}) &&
                ok("{\"alias\":\"outlet-1-kept\"}", {child_id(plug_, 1)});
    // How many flash operations each kind of change makes, to place cuts
    // among them.
    for (CutChange c : {CutChange::setting, CutChange::relay}) {
        // Each kind of change is measured in two rounds and the larger count is kept; e.g. rounds
        // making 3 and 5 operations set ops_ to 5, so step draws skip from 0 to 4.
        for (int round = 0; good && round < 2; round++) {
            PlugSettings before = read_settings(), after;
            uint64_t ops = config_flash_ops();
            std::string req = request_for(c, before, &after);
            // The round counts only if the plug answered and the read-back matches the predicted
            // settings.
            good = !plug_.request_udp(req, REQUEST_MS).empty() && read_settings() == after;
            long made = (long)(config_flash_ops() - ops);
            if (made > ops_[(int)c]) ops_[(int)c] = made;
        }
    }
    // A kind that made no mtd6 operation would leave step nothing to cut, so prepare fails.
    return good && ops_[0] > 0 && ops_[1] > 0;
}

std::string PowerCutRun::request_for(CutChange change, const PlugSettings& before, PlugSettings* after) {
    *after = before;
    // serial_ makes each new alias unique, so after always differs from before.
    serial_++;
    if (change == CutChange::relay) {
        // A relay change toggles one randomly chosen outlet.
        int outlet = (int)(rng_() % 2);
        after->state[outlet] = before.state[outlet] ? 0 : 1;
        return sys_request("set_relay_state", "{\"state\":" + std::to_string(after->state[outlet]) + "}",
                           {child_id(plug_, outlet)});
    }
    std::string name = "setting-" + std::to_string(serial_);
    int which = (int)(rng_() % 3);   // the device, outlet 0, outlet 1
    if (which == 0) {
        after->alias = name;
        return sys_request("set_dev_alias", "{\"alias\":" + quoted(name) + "}");
    }
    after->outlet_alias[which - 1] = name;
    return sys_request("set_dev_alias", "{\"alias\":" + quoted(name) + "}", {child_id(plug_, which - 1)});
}

CutOutcome PowerCutRun::step(CutChange change, const SimPowerCut* chosen) {
    CutTally& t = tally_[(int)change];
    t.steps++;
    auto fail = [&](const std::string& why) {
        t.bad++;
        t.failures.push_back(why);
        return CutOutcome::bad;
    };
    PlugSettings before = read_settings(), after;
    if (!before.ok) return fail("no settings to start from");
    std::string req = request_for(change, before, &after);

    SimPowerCut cut;
    cut.mtd = 6;
    // skip is how many mtd6 operations pass before the cut, drawn from 0 to ops_-1; the fallback
    // to 1 keeps the modulo from dividing by zero before prepare has run.
    cut.skip = (long)(rng_() % (unsigned long)(ops_[(int)change] > 0 ? ops_[(int)change] : 1));
    cut.at = -1;
    // A chosen cut replaces every field, the partition included.
    if (chosen) cut = *chosen;
    if (!plug_.arm_power_cut(cut)) return fail("cannot arm the cut");
    std::string report;
    std::string reply = plug_.request_until_cut(req, REQUEST_MS, &report);
    // An empty report means no cut happened. Disarming keeps a leftover armed cut from hitting a
    // later request. A running plugd that answered counts as no_cut; otherwise it ended on its
    // own.
    if (report.empty()) {
        plug_.disarm_power_cut();
        if (plug_.running() && !reply.empty()) {
            t.no_cut++;
            return CutOutcome::no_cut;
        }
        return fail("plugd ended without a power cut");
    }
    t.cuts++;
    // A report beginning op=erase counts as an erase cut; every other report counts as a write
    // cut.
    if (report.compare(0, 8, "op=erase") == 0) t.in_erase++;
    else t.in_write++;

    // Power on again: plugd must answer, and keep answering.
    if (!plug_.start() || !plug_.wait_ready(POWER_ON_MS)) return fail("no answer after the cut " + report);
    pause_ms(STAYS_UP_MS);
    PlugSettings found = read_settings();
    if (!plug_.running() || !found.ok) return fail("plugd did not stay up after the cut " + report);

    // A change the plug confirmed must survive whatever cut came after.
    if (!reply.empty()) t.acknowledged++;
    // A reply means plugd confirmed the change, so only finding the changed settings is
    // acceptable.
    if (!reply.empty() && !(found == after))
        return fail("a confirmed change was lost in the cut " + report + ": " + found.text());
    CutOutcome o;
    // after is tested first, so lost_change and lost_all count only when the change is not found.
    if (found == after) o = CutOutcome::kept;
    else if (found == before) o = CutOutcome::lost_change;
    else if (found == defaults()) o = CutOutcome::lost_all;
    else return fail("after the cut " + report + ": " + found.text() + "; before: " + before.text() +
                     "; change: " + after.text());
    if (o == CutOutcome::kept) t.kept++;
    else if (o == CutOutcome::lost_change) t.lost_change++;
    else t.lost_all++;
    // A cut erase leaves the partition half erased.  A relay switch made
    // after it, with no cut, must be found again after the next power-on.
    if (report.compare(0, 8, "op=erase") == 0) {
        PlugSettings switched;
        // The switch starts from the settings just found; kill is a SIGKILL, so the relay state
        // must already be on flash when the plug is started again.
        std::string sw = request_for(CutChange::relay, found, &switched);
        if (plug_.request_udp(sw, REQUEST_MS).empty()) return fail("no answer to a switch after " + report);
        plug_.kill();
        if (!plug_.start() || !plug_.wait_ready(POWER_ON_MS)) return fail("no answer after a restart");
        PlugSettings again = read_settings();
        if (!(again == switched))
            return fail("a switch after the cut " + report + " was lost: " + again.text() + "; switched: " +
                        switched.text());
    }
    // Settings differ from the defaults again, so the next loss of all of
    // them is told apart from the loss of one change.
    if (o == CutOutcome::lost_all && !prepare()) return fail("settings not taken after the cut " + report);
    // Reached only when the settings match one of the three allowed outcomes.
    return o;
}
