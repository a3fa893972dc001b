// plugctl: talk to a plug on its local protocol.
//
//   plugctl [--host ADDR] [--tcp|--udp] [--raw] [--timeout MS] REQUEST-JSON | - | COMMAND [ARGS]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iostream>
#include <iterator>

#include "local/json.h"
#include "tools/plugctl/plugctl.h"

namespace {

// Commands are listed in table order, which is the order they were registered at start-up.
void usage(FILE* out) {
    fprintf(out,
            "usage: plugctl [--host ADDR] [--tcp|--udp] [--raw] [--timeout MS] REQUEST-JSON\n"
            "       plugctl [options] -            (request read from standard input)\n"
            "       plugctl [options] COMMAND [ARGS]\n"
            "\n"
            "options:\n"
            "  --host ADDR     plug address (default 127.0.0.1)\n"
            "  --tcp, --udp    transport (default TCP)\n"
            "  --raw           print the reply as it came, not indented\n"
            "  --timeout MS    wait at most MS milliseconds for a reply (default 3000)\n"
            "  --              end of options (for an alias starting with --)\n"
            "\n"
            "commands:\n");
    for (const PlugctlCommand& c : plugctl_commands()) {
        // The space before the usage text is left out when a command takes no arguments.
        std::string head = std::string(c.name) + (c.usage[0] ? " " : "") + c.usage;
        fprintf(out, "  %-34s %s\n", head.c_str(), c.help);
    }
    fprintf(out,
            "\nexit status: 0 success, 1 usage, 2 no reply in time, 3 the plug answered an error\n");
}

int run_request(const PlugctlOptions& opt, std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    JsonValue* parsed = json_parse_ex(text.c_str(), nullptr, 1);
    // The text is parsed only to check that it is a JSON object. The parsed tree is then dropped,
    // and the trimmed text itself is what gets sent.
    if (!json_is_object(parsed)) {
        json_delete(parsed);
        return plugctl_fail(EXIT_USAGE, "request is not a JSON object: " + text);
    }
    // Sent as given: the plug itself answers what it makes of it.
    json_delete(parsed);
    return plugctl_run_text(opt, text);
}

}  // namespace

int main(int argc, char** argv) {
    PlugctlOptions opt;
    // Options may stand anywhere; "--" ends them.
    std::vector<std::string> words;
    bool options_done = false;
    // Options are recognised anywhere among the words until "--". An option missing its value,
    // such as a trailing --host, is kept as a word.
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (options_done) {
            words.push_back(a);
        } else if (a == "--") {
            options_done = true;
        } else if (a == "--host" && i + 1 < argc) {
            opt.host = argv[++i];
        } else if (a == "--tcp") {
            opt.tcp = true;
        } else if (a == "--udp") {
            opt.tcp = false;
        } else if (a == "--raw") {
            opt.raw = true;
        } else if (a == "--timeout" && i + 1 < argc) {
            char* end = nullptr;
            long ms = strtol(argv[++i], &end, 10);
            // Only a whole decimal number from 1 to 3600000 is accepted; values such as "5s", "0"
            // or "" are rejected.
            if (!end || *end || ms <= 0 || ms > 3600000) return plugctl_fail(EXIT_USAGE, "bad --timeout");
            opt.timeout_ms = (int)ms;
        } else if (a == "-h" || a == "--help" || (words.empty() && a == "help")) {
            usage(stdout);
            return EXIT_OK;
        } else {
            words.push_back(a);
        }
    }
    if (words.empty()) {
        usage(stderr);
        return EXIT_USAGE;
    }
    const std::string& first = words[0];
    // A lone "-" reads the whole of standard input as the request.
    if (first == "-") {
        std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        return run_request(opt, text);
    }
    // A first word that starts with '{' is sent as a request, not looked up as a command.
    if (!first.empty() && first[0] == '{') return run_request(opt, first);

    std::vector<std::string> args(words.begin() + 1, words.end());
    // Commands are found by exact name, and the first matching row wins.
    for (const PlugctlCommand& c : plugctl_commands()) {
        if (first == c.name) return c.run(opt, args);
    }
    fprintf(stderr, "plugctl: unknown command: %s\n\n", first.c_str());
    usage(stderr);
    return EXIT_USAGE;
}
