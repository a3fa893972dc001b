// fwimage: the firmware engineers' tool for the plug's signed images.
#include <stdio.h>
#include <string.h>

#include "tools/fwimage/fwimage.h"

// Usage goes to stderr, because it is printed only when the command line is wrong.
static void usage() {
    fprintf(stderr,
            "usage:\n"
            "  fwimage keygen OUT.pem [--bits N]\n"
            "  fwimage pubkey KEY.pem\n"
            "  fwimage build --key KEY.pem --hwid HEX32 [--hwid HEX32 ...] [--type 0|1|2]\n"
            "                [--header-len H] [--allow-record-bytes] PAYLOAD OUT\n"
            "  fwimage inspect IMAGE [--pubkey KEY.pem|KEYTEXT]\n");
}

// Dispatches on the first word and hands each subcommand only the words after it. A return of -2
// from a subcommand means its arguments were bad, so the usage text is printed and the exit status
// is 2.
int main(int argc, char** argv) {
    if (argc < 2) {
        usage();
        return 2;
    }
    const char* cmd = argv[1];
    int rc;
    if (!strcmp(cmd, "keygen")) rc = cmd_keygen(argc - 2, argv + 2);
    else if (!strcmp(cmd, "pubkey")) rc = cmd_pubkey(argc - 2, argv + 2);
    else if (!strcmp(cmd, "build")) rc = cmd_build(argc - 2, argv + 2);
    else if (!strcmp(cmd, "inspect")) rc = cmd_inspect(argc - 2, argv + 2);
    else rc = -2;
    if (rc == -2) {
        usage();
        return 2;
    }
    // Any other non-zero result becomes exit status 1.
    return rc == 0 ? 0 : 1;
}
