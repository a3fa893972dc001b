// Power cuts during settings saves and relay switches on a running plug,
// shared by the system test (a few dozen cuts) and bench/power_cut_bench (a
// few hundred).
//
// Each step reads the plug's settings (device alias, outlet aliases, relay
// states), arms a cut at a random byte of a random one of the flash
// operations on the configuration partition (/dev/mtd6) that the change
// will make, sends the change, and when the power went, powers the board on
// again and reads the settings back.  What it finds must be the settings
// before the change, after it, or the clean defaults of a blank
// configuration; anything else, a plug that does not answer again, or one
// that dies soon after its start is a failure.
#pragma once
#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/sim_plug.h"

enum class CutChange { setting, relay };

enum class CutOutcome {
    no_cut,        // the change finished before the planned operation came
    kept,          // the change survived the cut
    lost_change,   // the settings before the change
    lost_all,      // every setting back to its default
    bad,           // anything else (also: no answer, died again)
};

const char* cut_outcome_name(CutOutcome o);

struct PlugSettings {
    bool ok = false;
    std::string alias;
    std::string outlet_alias[2];
    int state[2] = {-1, -1};
    bool operator==(const PlugSettings& o) const;
    std::string text() const;
};

struct CutTally {
    int steps = 0, cuts = 0, kept = 0, lost_change = 0, lost_all = 0, bad = 0, no_cut = 0;
    int in_erase = 0, in_write = 0;
    int acknowledged = 0;                // cuts after the plug had confirmed the change
    std::vector<std::string> failures;   // what went wrong, one line each
};

class PowerCutRun {
public:
    PowerCutRun(SimPlug& plug, unsigned seed);
    // Gives both outlets and the device settings that differ from the
    // defaults, so that a cut that loses everything is told apart.
    bool prepare();
    // One change of the given kind with a cut armed inside it: at a random
    // byte of a random one of its flash operations, or as `chosen` says.
    // After a cut inside an erase, a relay switch and a restart follow: the
    // switch must survive.
    CutOutcome step(CutChange change, const SimPowerCut* chosen = nullptr);
    const CutTally& tally(CutChange change) const { return tally_[(int)change]; }
    PlugSettings read_settings();
    PlugSettings defaults() const;

private:
    std::string request_for(CutChange change, const PlugSettings& before, PlugSettings* after);
    uint64_t config_flash_ops();
    SimPlug& plug_;
    std::mt19937 rng_;
    int serial_ = 0;
    long ops_[2] = {0, 0};   // most mtd6 operations one change of the kind made
    CutTally tally_[2];
};
