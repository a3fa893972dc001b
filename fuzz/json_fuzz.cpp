// libFuzzer entry point for the JSON library: parse arbitrary text, print the
// tree in every mode, edit it and delete it.  Besides the sanitizers it
// checks that printing is stable (text printed from a parsed tree parses and
// prints back identically) and that every printing mode yields the same text.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "local/json.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "json_fuzz: %s\n", what);
        abort();
    }
}

void check_windows(const JsonValue* v, const char* whole, int total, int size) {
    char* buf = static_cast<char*>(malloc((size_t)size));
    check(buf != nullptr, "malloc");
    for (int off = 0; off < total; off += size) {
        int t = json_print_window(v, off, buf, size);
        check(t == total, "window total differs");
        int n = total - off < size ? total - off : size;
        check(memcmp(buf, whole + off, (size_t)n) == 0, "window bytes differ");
    }
    free(buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    // The input is the text; its length picks the window size and the
    // insert position used below.
    int window = 1 + (int)(size % 97);
    char* text = static_cast<char*>(malloc(size + 1));
    if (!text) return 0;
    if (size) memcpy(text, data, size);
    text[size] = 0;

    const char* end = nullptr;
    JsonValue* strict = json_parse_ex(text, &end, 1);
    check(end != nullptr && end >= text && end <= text + strlen(text), "end outside the text");
    JsonValue* v = json_parse(text);
    if (!v) {
        check(strict == nullptr, "strict parse accepted what the plain one refused");
        const char* pos = json_parse_error_position();
        check(pos != nullptr && pos >= text && pos <= text + strlen(text), "error position outside the text");
        free(text);
        return 0;
    }
    json_delete(strict);

    char* p1 = json_print(v);
    check(p1 != nullptr, "parsed tree does not print");
    int total = (int)strlen(p1);
    check(json_print_window(v, 0, nullptr, 0) == total, "window length differs");
    check_windows(v, p1, total, window);

    char small[64];
    char* into = json_print_into(v, small, sizeof small);
    check(into != nullptr && strcmp(into, p1) == 0, "print_into differs");
    if (into != small) free(into);

    JsonValue* again = json_parse(p1);
    check(again != nullptr, "printed text does not parse");
    char* p2 = json_print(again);
    check(p2 != nullptr && strcmp(p1, p2) == 0, "print is not stable");

    char* f = json_print_formatted(v);
    check(f != nullptr, "formatted print failed");
    JsonValue* ff = json_parse(f);
    check(ff != nullptr, "formatted text does not parse");
    char* p3 = json_print(ff);
    check(p3 != nullptr && strcmp(p1, p3) == 0, "formatted text parses to another tree");

    // Editing: move members around by name and index, then delete it all.
    if (json_is_object(v) || json_is_array(v)) {
        int n = json_array_size(v);
        JsonValue* first = json_array_get(v, 0);
        if (first && first->name) {
            JsonValue* found = json_object_get(v, first->name);
            check(found == first, "lookup misses the first member");
            JsonValue* d = json_object_detach(v, first->name);
            check(d == first && d->next == nullptr, "detach by name");
            json_object_add_copy(v, d->name, d);
        }
        JsonValue* mid = json_array_detach(v, n / 2);
        json_array_insert(v, (int)(size % (size_t)(n + 1)), mid);
        check(json_array_size(v) == n, "size changed by detach and insert");
        json_array_append(v, json_create_raw("[0]"));
        json_object_add(v, "x", json_create_decimal((int32_t)size, (uint8_t)(size % 11)));
        char* p4 = json_print(v);
        check(p4 != nullptr, "edited tree does not print");
        free(p4);
    }

    free(p1);
    free(p2);
    free(p3);
    free(f);
    json_delete(ff);
    json_delete(again);
    json_delete(v);
    free(text);
    return 0;
}
