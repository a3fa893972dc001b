// Power cuts during settings saves and relay switches, counted.  Starts the
// real plugd on a fresh simulated board and, until N cuts have happened,
// picks a change at random (a settings save: a device or outlet alias; or a
// relay switch), arms a power cut at a random byte of a random one of the
// flash operations on the configuration partition that the change makes,
// sends the change, powers the board on again after the cut and reads the
// settings back (tests/support/power_cut_run.h).  It prints how many cuts
// kept the change, lost it, lost all settings, or left anything else (a
// failure: garbage, no answer, or a plug that died again).
//
//   power_cut_bench [--cuts N] [--seed S]
//
// Exit status 0 when no cut left anything else.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tests/support/power_cut_run.h"
#include "tests/support/sim_plug.h"

int main(int argc, char** argv) {
    int cuts = 300;
    unsigned seed = (unsigned)time(nullptr);
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--cuts") && i + 1 < argc) cuts = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--seed") && i + 1 < argc) seed = (unsigned)strtoul(argv[++i], nullptr, 10);
        else {
            fprintf(stderr, "usage: power_cut_bench [--cuts N] [--seed S]\n");
            return 2;
        }
    }
    if (cuts < 1) cuts = 1;
    SimPlug plug;
    if (!plug.ready()) {
        fprintf(stderr, "power_cut_bench: plugd did not start\n%s", plug.output().c_str());
        return 1;
    }
    PowerCutRun run(plug, seed);
    if (!run.prepare()) {
        fprintf(stderr, "power_cut_bench: the plug did not take its first settings\n");
        return 1;
    }
    printf("seed %u, %d cuts\n", seed, cuts);
    std::mt19937 pick(seed ^ 0x5a5a5a5au);
    auto total = [&] { return run.tally(CutChange::setting).cuts + run.tally(CutChange::relay).cuts; };
    int steps = 0;
    while (total() < cuts && steps < cuts * 4) {
        steps++;
        CutChange change = pick() % 2 ? CutChange::relay : CutChange::setting;
        CutOutcome o = run.step(change);
        if (o == CutOutcome::bad) {
            fprintf(stderr, "cut %d: %s\n", total(), run.tally(change).failures.back().c_str());
            // Start again from a plug that answers.
            if (!plug.restart() || !run.prepare()) break;
        }
        if (steps % 50 == 0) {
            fprintf(stderr, "%d cuts...\n", total());
        }
    }
    printf("| change | cuts | in erase | in write | kept the change | lost the change | lost all settings | "
           "other (failure) | change confirmed before the cut |\n");
    printf("|---|---|---|---|---|---|---|---|---|\n");
    int bad = 0;
    for (CutChange c : {CutChange::setting, CutChange::relay}) {
        const CutTally& t = run.tally(c);
        printf("| %s | %d | %d | %d | %d | %d | %d | %d | %d |\n",
               c == CutChange::setting ? "settings save" : "relay switch", t.cuts, t.in_erase, t.in_write, t.kept,
               t.lost_change, t.lost_all, t.bad, t.acknowledged);
        bad += t.bad;
    }
    return bad ? 1 : 0;
}
