// plugctl: command-line client of the plug's local protocol (port 9999).
//
// Commands are rows of one table that any file of the tool can add to with
// PLUGCTL_COMMAND; a command gets the shared options and its own arguments
// and returns the process exit status.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

struct JsonValue;

// Exit statuses.
enum PlugctlExit {
    EXIT_OK = 0,
    EXIT_USAGE = 1,      // bad command line or request text
    EXIT_NO_REPLY = 2,   // no reply in time, or the network failed
    EXIT_DEVICE = 3,     // the plug answered with a non-zero err_code
};

struct PlugctlOptions {
    std::string host = "127.0.0.1";
    bool tcp = true;
    bool raw = false;
    int timeout_ms = 3000;
    uint16_t port = 9999;
};

typedef int (*PlugctlRun)(const PlugctlOptions& opt, const std::vector<std::string>& args);

struct PlugctlCommand {
    const char* name;
    const char* usage;   // arguments, e.g. "[INDEX|CHILD_ID]"
    const char* help;    // one line
    PlugctlRun run;
};

// Adds a command to the table (used through PLUGCTL_COMMAND).
int plugctl_add_command(const PlugctlCommand& cmd);
const std::vector<PlugctlCommand>& plugctl_commands();

#define PLUGCTL_CONCAT2(a, b) a##b
#define PLUGCTL_CONCAT(a, b) PLUGCTL_CONCAT2(a, b)
#define PLUGCTL_COMMAND(name, usage, help, fn) \
    __attribute__((unused)) static const int PLUGCTL_CONCAT(plugctl_cmd_, __LINE__) = \
        plugctl_add_command({name, usage, help, fn})

// --- transport (transport.cpp) ---------------------------------------------
// Sends one plain JSON request and waits for the reply; returns the plain
// reply, or an empty string with *error set.
std::string plugctl_request(const PlugctlOptions& opt, const std::string& json, std::string* error);

struct DiscoveredPlug {
    std::string addr;
    std::string reply;   // plain get_sysinfo reply
};
// Sends a UDP get_sysinfo to every address in [first, last] (host order) or,
// with broadcast, to 255.255.255.255 and to each of 127.0.0.1-127.0.0.254
// (simulated plugs); collects replies until the time-out.  -1 when not one
// datagram could be sent.
int plugctl_probe(const PlugctlOptions& opt, uint32_t first, uint32_t last, bool broadcast,
                  std::vector<DiscoveredPlug>* found, std::string* error);

// --- output (pretty.cpp) ---------------------------------------------------
// Indented form of compact JSON text (two spaces per level).
std::string plugctl_indent(const std::string& json);
// Prints a reply as the options ask (raw or indented) with a newline.
void plugctl_print_reply(const PlugctlOptions& opt, const std::string& reply);

// --- helpers shared by commands (commands.cpp) ------------------------------
// Runs a request built as a JSON tree (consumed); prints the reply; returns
// the exit status: EXIT_DEVICE when any method answered a non-zero err_code.
int plugctl_run_tree(const PlugctlOptions& opt, JsonValue* request);
// The same for request text that is sent as it is.
int plugctl_run_text(const PlugctlOptions& opt, const std::string& request);
// First non-zero "err_code" found in the reply (0 when none), with its path.
int plugctl_first_error(const JsonValue* reply, std::string* where);
// Request {module:{method:params}} (params consumed; null means {}) with an
// optional context holding "child_ids".  nullptr when memory ran out.
JsonValue* plugctl_build(const char* module, const char* method, JsonValue* params,
                         const std::vector<std::string>& child_ids);
// Child id of outlet `index` (device id from get_sysinfo + "%02d"), or a
// child id given as is; false with *error set.
bool plugctl_child_id(const PlugctlOptions& opt, const std::string& arg, std::string* child_id,
                      std::string* error);
// Resolves arg as plugctl_child_id does and appends the child id; EXIT_OK,
// or EXIT_NO_REPLY with the failure printed.
int plugctl_add_child(const PlugctlOptions& opt, const std::string& arg, std::vector<std::string>* child_ids);
int plugctl_fail(int status, const std::string& message);   // prints "plugctl: message"
// "WHERE failed: err_code N (message)" for a non-zero err_code (the message
// in brackets when the code has one).
std::string plugctl_failure_text(const std::string& where, int code);

// --- JSON helpers shared by commands (commands.cpp) -------------------------
// Owns a JSON tree (null is fine) and deletes it with the holder.
struct PlugctlJson {
    explicit PlugctlJson(JsonValue* v = nullptr) : root(v) {}
    ~PlugctlJson();
    PlugctlJson(const PlugctlJson&) = delete;
    PlugctlJson& operator=(const PlugctlJson&) = delete;
    JsonValue* root;
};
// Member `name` of obj; null when obj is not an object or has no such member.
const JsonValue* plugctl_member(const JsonValue* obj, const char* name);
// String member `name` of obj; "" when it is absent or not a string.
std::string plugctl_text(const JsonValue* obj, const char* name);
