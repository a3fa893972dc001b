// plugctl output: compact JSON text re-indented for people.
#include <stdio.h>

#include "tools/plugctl/plugctl.h"

namespace {

// Negative depth is clamped to zero, so extra closing brackets cannot make the indent count go
// negative.
void newline(std::string* out, int depth) {
    out->push_back('\n');
    out->append((size_t)(depth > 0 ? depth : 0) * 2, ' ');
}

}  // namespace

// Only characters outside strings are reformatted. Inside a string, an escape is copied as a pair,
// so \" does not end the string. For example, {"a":[1,2]} becomes five-level text with "a": [ on
// its own line and 1, and 2 indented by four spaces.
std::string plugctl_indent(const std::string& json) {
    std::string out;
    out.reserve(json.size() * 2);
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < json.size(); i++) {
        char c = json[i];
        if (in_string) {
            out.push_back(c);
            if (c == '\\' && i + 1 < json.size()) {
                out.push_back(json[++i]);
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            out.push_back(c);
            break;
        case '{':
        case '[': {
            char close = c == '{' ? '}' : ']';
            // An empty container such as {} or [] stays on one line, with no blank indented line
            // inside.
            if (i + 1 < json.size() && json[i + 1] == close) {   // empty container
                out.push_back(c);
                out.push_back(close);
                i++;
                break;
            }
            out.push_back(c);
            newline(&out, ++depth);
            break;
        }
        case '}':
        case ']':
            newline(&out, --depth);
            out.push_back(c);
            break;
        case ',':
            out.push_back(c);
            newline(&out, depth);
            break;
        case ':':
            out += ": ";
            break;
        // Whitespace outside strings is dropped, so input that is already indented is reformatted
        // instead of being doubled.
        case ' ':
        case '\t':
        case '\n':
        case '\r':
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

void plugctl_print_reply(const PlugctlOptions& opt, const std::string& reply) {
    // Raw mode prints the reply byte for byte; either way a newline is added and stdout is
    // flushed.
    std::string text = opt.raw ? reply : plugctl_indent(reply);
    fwrite(text.data(), 1, text.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}
