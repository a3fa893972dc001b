// JSON document model: parsing, number and string rules, printing in every
// mode, and tree editing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "local/json.h"

namespace {

// Prints the compact text with json_print and frees the returned buffer; a failed print gives a
// marker string that no expected JSON text equals, so the comparison fails instead of
// dereferencing null.
std::string printed(const JsonValue* v) {
    char* s = json_print(v);
    if (!s) return "<print failed>";
    std::string r(s);
    free(s);
    return r;
}

// Parses, prints and deletes, so a case is checked as one round trip; a parse failure returns a
// marker that never matches a case.
std::string reprint(const char* text) {
    JsonValue* v = json_parse(text);
    if (!v) return "<parse failed>";
    std::string r = printed(v);
    json_delete(v);
    return r;
}

// Whole output assembled from windows of `size` bytes.
std::string by_windows(const JsonValue* v, int size) {
    std::string all;
    std::vector<char> buf(size);
    for (int off = 0;; off += size) {
        // Each call reports the length of the whole output whatever the offset, so the loop learns
        // the end from the first call.
        int total = json_print_window(v, off, buf.data(), size);
        if (total < 0) return "<print failed>";
        // n is the part of this window that holds text: for a total of 10 and size 4, offsets 0, 4
        // and 8 copy 4, 4 and 2 bytes.
        int n = total - off < size ? total - off : size;
        if (n > 0) all.append(buf.data(), n);
        // Stops once this window reaches the end; for a total of 0 the first call appends nothing
        // and returns an empty string.
        if (off + size >= total) return all;
    }
}

TEST(JsonParse, TextsPrintBackUnchanged) {
    // Every case is already in the printer's form: 2147483648 and above become unsigned 64-bit
    // values, and decimals keep their trailing zeros ("1.50", "3.0") because the count of digits
    // after the point is stored. Bytes 0x7f, '/' and UTF-8 are printed unescaped, and empty names
    // and strings survive.
    const char* cases[] = {
        "{}",
        "[]",
        "{\"a\":1,\"A\":2}",
        "2147483647",
        "2147483648",
        "4294967296000",
        "18446744073709551615",
        "-17",
        "-2147483648",
        "1.50",
        "0.05",
        "-0.5",
        "3.0",
        "1.500",
        "0.000000001",
        "2147483.647",
        "-2.147483648",
        "\"tab\\there\"",
        "\"\\u0001\\u001f\\b\\f\\n\\r\\t\\\"\\\\\"",
        "\"a/b\x7f\xc3\xa9\"",
        "[true,false,null,[],{},[[1]]]",
        "{\"system\":{\"get_sysinfo\":{\"err_code\":0,\"children\":[{\"id\":\"00\",\"state\":1}]}}}",
        "{\"\":\"\",\"x\":[\"\",0]}",
    };
    for (const char* c : cases) EXPECT_EQ(reprint(c), c) << c;
}

TEST(JsonParse, TextsNormalisedOnPrint) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"0123", "123"},
        {"-0", "0"},
        {"0.0", "0"},
        {"-0.00", "0"},
        {"00.5", "0.5"},
        {"-.5", "-0.5"},
        {"1.", "1"},
        {"-", "0"},
        {" \t\r\n [ 1 ,\x01 2 ] ", "[1,2]"},
        {"nullx", "null"},
        {"truefalse", "true"},
        {"1e5", "1"},
        {"\"\\/\"", "\"/\""},
        {"\"\\q\\'\"", "\"q'\""},
        {"\"\\u00e9\\u20AC\"", "\"\xc3\xa9\xe2\x82\xac\""},
        {"\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80\""},
        {"\"\\u0000x\"", "\"x\""},
        {"\"a\\ud800b\"", "\"ab\""},         // high surrogate without partner
        {"\"\\ud800\\u0041\"", "\"A\""},     // partner missing: next escape stands alone
        {"\"\\udc00\"", "\"\""},             // lone low surrogate
        {"\"abc", "\"abc\""},                // end of text ends the string
        {"\"ab\\", "\"ab\""},                // trailing backslash before the end
        {"{\"a\\u0041\":1}", "{\"aA\":1}"},
    };
    for (const Case& c : cases) EXPECT_EQ(reprint(c.in), c.out) << c.in;
}

TEST(JsonParse, NumberTypesAndValues) {
    // Values that fit int32 are JSON_INT, larger non-negative integers are JSON_UINT64, and
    // numbers with a point are JSON_DECIMAL with an int32 mantissa and a digit count.
    // "-21474836.48" is INT32_MIN with 2.
    JsonValue* v = json_parse("[2147483647,2147483648,4294967296000,-17,-2147483648,1.50,-0.5,-21474836.48,7]");
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(json_array_size(v), 9);
    EXPECT_EQ(json_type(json_array_get(v, 0)), JSON_INT);
    EXPECT_EQ(json_array_get(v, 0)->value.i, 2147483647);
    EXPECT_EQ(json_type(json_array_get(v, 1)), JSON_UINT64);
    EXPECT_EQ(json_uint64_value(json_array_get(v, 1)), 2147483648ull);
    EXPECT_EQ(json_uint64_value(json_array_get(v, 2)), 4294967296000ull);
    EXPECT_EQ(json_array_get(v, 3)->value.i, -17);
    EXPECT_EQ(json_type(json_array_get(v, 4)), JSON_INT);
    EXPECT_EQ(json_array_get(v, 4)->value.i, INT32_MIN);
    const JsonValue* d = json_array_get(v, 5);
    ASSERT_EQ(json_type(d), JSON_DECIMAL);
    EXPECT_EQ(d->value.dec->mantissa, 150);
    EXPECT_EQ(d->value.dec->decimals, 2);
    d = json_array_get(v, 6);
    EXPECT_EQ(d->value.dec->mantissa, -5);
    EXPECT_EQ(d->value.dec->decimals, 1);
    d = json_array_get(v, 7);
    EXPECT_EQ(d->value.dec->mantissa, INT32_MIN);
    EXPECT_EQ(d->value.dec->decimals, 2);
    // json_uint64_value also reads a JSON_INT such as 7.
    EXPECT_EQ(json_uint64_value(json_array_get(v, 8)), 7u);
    json_delete(v);
}

TEST(JsonParse, IntegerStopsWhereTheSecondLeadingZeroStarts) {
    const char* text = "00";
    const char* end = nullptr;
    // With flag 0 trailing text is not checked, so the top-level "00" ends after its first zero.
    // Inside an object the second zero is an unexpected character, so that parse fails.
    JsonValue* v = json_parse_ex(text, &end, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->value.i, 0);
    EXPECT_EQ(end, text + 1);
    json_delete(v);
    EXPECT_EQ(json_parse("{\"a\":00}"), nullptr);
}

TEST(JsonParse, MalformedTextFailsAtTheRightPlace) {
    struct Case {
        const char* text;
        int error_at;
    } cases[] = {
        {"[1,]", 3},
        {"{\"a\" 1}", 5},
        {"{a:1}", 1},
        {"{\"a\":1e5}", 6},
        {"{\"a\":1,}", 7},
        {"[1 2]", 3},
        {"[1.2.3]", 4},
        {"{\"a\":1", 6},
        {"{\"a\":\"b", 7},
        {"[", 1},
        {"", 0},
        {"  ", 2},
        {"x", 0},
        {"nul", 0},
        {".5", 0},
        {"[tru]", 1},
        {"\"\\u12G4\"", 3},
        {"\"\\u12", 3},
        // out of range numbers
        {"18446744073709551616", 0},
        {"[99999999999999999999999]", 1},
        {"-2147483649", 0},
        {"-9223372036854775808", 0},
        {"1.1234567890", 0},
        {"2147483648.0", 0},
        {"21474836.48", 0},
        {"[0,-21474836.49]", 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_parse(c.text), nullptr) << c.text;
        const char* pos = json_parse_error_position();
        ASSERT_NE(pos, nullptr) << c.text;
        EXPECT_EQ(pos - c.text, c.error_at) << c.text;
    }
    // A successful parse clears the position, so it always describes the latest parse on this
    // thread.
    JsonValue* ok = json_parse("{}");
    EXPECT_EQ(json_parse_error_position(), nullptr);  // cleared by the next parse
    json_delete(ok);
}

TEST(JsonParse, ErrorPositionBelongsToTheParsingThread) {
    const char* bad = "[1,]";
    EXPECT_EQ(json_parse(bad), nullptr);
    // The other thread's successful parse would clear a shared position; the first parse's
    // position survives, so it is kept per thread.
    std::thread other([] {
        JsonValue* v = json_parse("[1]");
        json_delete(v);
    });
    other.join();
    EXPECT_EQ(json_parse_error_position(), bad + 3);
}

TEST(JsonParse, TrailingTextOnlyMattersWhenAsked) {
    const char* text = "{\"a\":1} \n\t";
    const char* end = nullptr;
    // With the third argument 1 only whitespace may follow the value, and end is moved past it.
    JsonValue* v = json_parse_ex(text, &end, 1);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(end, text + strlen(text));
    json_delete(v);

    const char* junk = "{\"a\":1} x";
    // Junk after the value fails the parse, with end and the error position both at the 'x'
    // (offset 8). With 0 the parse succeeds and end stops right after the '}' (offset 7).
    EXPECT_EQ(json_parse_ex(junk, &end, 1), nullptr);
    EXPECT_EQ(end, junk + 8);
    EXPECT_EQ(json_parse_error_position(), junk + 8);

    v = json_parse_ex(junk, &end, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(end, junk + 7);
    json_delete(v);
    EXPECT_EQ(json_parse(nullptr), nullptr);
}

// Wraps "1" in `levels` openings and closings: nested(2, "[", "]") is "[[1]]".
std::string nested(int levels, const char* open, const char* close) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += open;
    s += "1";
    for (int i = 0; i < levels; ++i) s += close;
    return s;
}

TEST(JsonParse, NestingIsBoundedByMaxDepth) {
    for (auto oc : {std::make_pair("[", "]"), std::make_pair("{\"k\":", "}")}) {
        // Exactly JSON_MAX_DEPTH levels of arrays, or of objects, parse and print back; one level
        // more fails.
        std::string ok = nested(JSON_MAX_DEPTH, oc.first, oc.second);
        EXPECT_EQ(reprint(ok.c_str()), ok);
        std::string deep = nested(JSON_MAX_DEPTH + 1, oc.first, oc.second);
        EXPECT_EQ(json_parse(deep.c_str()), nullptr);
    }
    // Far deeper input is refused without exhausting the stack.
    std::string huge(200000, '[');
    EXPECT_EQ(json_parse(huge.c_str()), nullptr);
    // The failure is at the first bracket past the limit, so depth is checked as each level opens
    // rather than after descending.
    EXPECT_EQ(json_parse_error_position(), huge.c_str() + JSON_MAX_DEPTH);
}

TEST(JsonParse, AllBytesSurviveEscapingAndDecoding) {
    char raw[256];
    // Covers bytes 1 to 255; byte 0 is left out because it would end the C string, and raw[255]
    // terminates it.
    for (int i = 1; i < 256; ++i) raw[i - 1] = (char)i;
    raw[255] = 0;
    JsonValue* s = json_create_string(raw);
    ASSERT_NE(s, nullptr);
    char* text = json_print(s);
    ASSERT_NE(text, nullptr);
    JsonValue* back = json_parse(text);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(json_string_value(back), raw);
    free(text);
    json_delete(s);
    json_delete(back);
}

TEST(JsonPrint, ControlBytesAndPlainBytes) {
    const char in[] = {'a', 0x01, 0x1f, 0x7f, '/', '"', '\\', 0x08, 0x0c, 0x0a, 0x0d, 0x09, (char)0xff, 0};
    JsonValue* s = json_create_string(in);
    EXPECT_EQ(printed(s), "\"a\\u0001\\u001f\x7f/\\\"\\\\\\b\\f\\n\\r\\t\xff\"");
    json_delete(s);
}

TEST(JsonPrint, Numbers) {
    struct Dec {
        int32_t m;
        uint8_t d;
        const char* out;
    } decs[] = {
        {150, 2, "1.50"},   {5, 3, "0.005"},    {-5, 1, "-0.5"},
        {1500, 3, "1.500"}, {0, 2, "0"},        {7, 0, "7"},
        {-7, 0, "-7"},      {10, 1, "1.0"},     {1, 10, "0.0000000001"},
        {INT32_MIN, 0, "-2147483648"},          {INT32_MIN, 12, "-0.002147483648"},
        {INT32_MAX, 5, "21474.83647"},
    };
    for (const Dec& c : decs) {
        JsonValue* v = json_create_decimal(c.m, c.d);
        EXPECT_EQ(printed(v), c.out) << c.m << "/" << (int)c.d;
        json_delete(v);
    }
    struct U64 {
        uint32_t hi, lo;
        const char* out;
    } us[] = {{0, 0, "0"}, {0, 10, "10"}, {1, 0, "4294967296"}, {0xFFFFFFFF, 0xFFFFFFFF, "18446744073709551615"}};
    for (const U64& c : us) {
        JsonValue* v = json_create_uint64(c.hi, c.lo);
        EXPECT_EQ(printed(v), c.out);
        json_delete(v);
    }
    // Covers each digit-count boundary and both int32 extremes.
    int32_t ints[] = {0, 9, 10, 99, 100, -1, -100, 123456789, INT32_MAX, INT32_MIN};
    JsonValue* arr = json_create_int_array(ints, 10);
    EXPECT_EQ(printed(arr), "[0,9,10,99,100,-1,-100,123456789,2147483647,-2147483648]");
    json_delete(arr);
}

TEST(JsonPrint, RawTextAndInvalidTypes) {
    JsonValue* o = json_create_object();
    // Raw text is copied into the output unchanged, keeping its own spacing such as "[1, 2]".
    json_object_add(o, "raw", json_create_raw("{\"pre\":[1, 2]}"));
    json_object_add(o, "n", json_create_null());
    EXPECT_EQ(printed(o), "{\"raw\":{\"pre\":[1, 2]},\"n\":null}");

    // A raw value without text cannot be printed.
    JsonValue* raw = json_object_get(o, "raw");
    // Freeing the text by hand leaves a raw item with no text. Both printing forms then fail
    // rather than print a partial object, and the item is removed before the object is deleted.
    free(raw->value.s);
    raw->value.s = nullptr;
    EXPECT_EQ(json_print(o), nullptr);
    char buf[16];
    EXPECT_EQ(json_print_window(o, 0, buf, sizeof buf), -1);
    json_object_remove(o, "raw");

    // Types 11 and above print nothing.
    JsonValue* bad = json_create_null();
    // 11 is outside the known types. Printing yields an empty string, not a failure.
    bad->type = 11;
    EXPECT_EQ(printed(bad), "");
    json_delete(bad);
    json_delete(o);
}

TEST(JsonPrint, Formatted) {
    JsonValue* v = json_parse("{\"a\":1,\"b\":[1,{\"c\":\"x\"},{}],\"d\":{},\"e\":{\"f\":null}}");
    ASSERT_NE(v, nullptr);
    char* f = json_print_formatted(v);
    ASSERT_NE(f, nullptr);
    // Object members go one per line, indented with one tab per depth and with a tab after the
    // colon; array elements are joined by ", " on one line.
    EXPECT_STREQ(f,
                 "{\n"
                 "\t\"a\":\t1,\n"
                 "\t\"b\":\t[1, {\n"
                 "\t\t\t\"c\":\t\"x\"\n"
                 "\t\t}, {\n"
                 "\t}],\n"
                 "\t\"d\":\t{\n"
                 "},\n"
                 "\t\"e\":\t{\n"
                 "\t\t\"f\":\tnull\n"
                 "\t}\n"
                 "}");
    // The layout is only whitespace: it parses back to the same tree.
    JsonValue* back = json_parse(f);
    EXPECT_EQ(printed(back), printed(v));
    free(f);
    json_delete(back);
    json_delete(v);

    // An empty object formats as "{\n}".
    JsonValue* empty = json_create_object();
    f = json_print_formatted(empty);
    EXPECT_STREQ(f, "{\n}");
    free(f);
    json_delete(empty);
}

// An object whose compact text is exactly `len` bytes, with escapes so that
// windows cut through escape sequences.
JsonValue* sized_reply(int len) {
    JsonValue* o = json_create_object();
    json_object_add(o, "esc", json_create_string("\x01\"\\\n"));          // 24 bytes so far with braces
    json_object_add(o, "n", json_create_decimal(-12345, 2));                // ,"n":-123.45
    // The pad fills whatever the first two members leave, less the 9 bytes of ,"pad":"" that frame
    // it. len must be at least that fixed part plus 9, or the length goes negative.
    std::string pad(len - (int)printed(o).size() - (int)strlen(",\"pad\":\"\""), 'p');
    json_object_add_copy(o, "pad", json_create_string(pad.c_str()));
    return o;
}

TEST(JsonPrint, WindowsOfA2500ByteReply) {
    JsonValue* o = sized_reply(2500);
    std::string whole = printed(o);
    ASSERT_EQ(whole.size(), 2500u);
    // Windows of 1024 over 2500 bytes hold 1024, 1024 and 2500 - 2048 = 452 bytes.
    const int fills[] = {1024, 1024, 452};
    for (int i = 0; i < 3; ++i) {
        char buf[1100];
        memset(buf, '#', sizeof buf);
        // Every call returns the total, 2500. The '#' after the filled part shows no terminator or
        // extra byte is written.
        EXPECT_EQ(json_print_window(o, i * 1024, buf, 1024), 2500);
        EXPECT_EQ(std::string(buf, fills[i]), whole.substr(i * 1024, fills[i]));
        EXPECT_EQ(buf[fills[i]], '#') << "wrote past the output at window " << i;
    }
    char buf[8];
    memset(buf, '#', sizeof buf);
    // An offset past the end writes nothing but still returns the total, and a null buffer of size
    // 0 only measures.
    EXPECT_EQ(json_print_window(o, 5000, buf, sizeof buf), 2500);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(json_print_window(o, 0, nullptr, 0), 2500);
    json_delete(o);
}

TEST(JsonPrint, AnyWindowSizeReassemblesTheOutput) {
    JsonValue* v = json_parse(
        "{\"a\":[1,-2,3.25,\"\\u0001x\\\"y\",true,null,{\"b\":{}}],\"c\":18446744073709551615,\"d\":\"\\t\"}");
    ASSERT_NE(v, nullptr);
    json_array_append(json_object_get(v, "a"), json_create_raw("[7]"));
    std::string whole = printed(v);
    // Window sizes of 1 to 7 cut through escapes, the 64-bit number and the appended raw text at
    // many points. Each reassembles to exactly the json_print output.
    for (int size : {1, 2, 3, 5, 6, 7, 64, (int)whole.size(), 4096}) EXPECT_EQ(by_windows(v, size), whole) << size;
    json_delete(v);
}

TEST(JsonPrint, IntoCallerBufferOrFallback) {
    JsonValue* o = sized_reply(100);
    std::string whole = printed(o);
    ASSERT_EQ(whole.size(), 100u);

    char fits[101];
    // The caller's buffer is used only when text and NUL both fit. Then the buffer itself is
    // returned.
    char* r = json_print_into(o, fits, sizeof fits);  // text and NUL exactly fit
    EXPECT_EQ(r, fits);
    EXPECT_EQ(std::string(r), whole);

    char tight[100];  // text fits, its terminator does not
    r = json_print_into(o, tight, sizeof tight);
    ASSERT_NE(r, nullptr);
    // One byte short of the terminator is enough to fall back to a newly allocated copy, which the
    // caller frees.
    EXPECT_NE(r, tight);
    EXPECT_EQ(std::string(r), whole);
    free(r);

    char small[16];
    r = json_print_into(o, small, sizeof small);
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r, small);
    EXPECT_EQ(std::string(r), whole);
    free(r);

    // A null buffer always takes the allocating path.
    r = json_print_into(o, nullptr, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r), whole);
    free(r);
    json_delete(o);
}

TEST(JsonPrint, LargeOutputGrowsTheBuffer) {
    JsonValue* arr = json_create_array();
    std::string expect = "[";
    // 5000 multiples of 7919 give over 40,000 bytes of text, checked whole and in 1024-byte
    // windows.
    for (int i = 0; i < 5000; ++i) {
        json_array_append(arr, json_create_int(i * 7919));
        expect += (i ? "," : "") + std::to_string(i * 7919);
    }
    expect += "]";
    EXPECT_EQ(printed(arr), expect);
    EXPECT_EQ(by_windows(arr, 1024), expect);
    json_delete(arr);
}

TEST(JsonPrint, DeepTreesBuiltInCodeFailInsteadOfRecursing) {
    JsonValue* inner = json_create_int(1);
    // Builds JSON_PRINT_MAX_DEPTH arrays around one int, which still prints.
    for (int i = 0; i < JSON_PRINT_MAX_DEPTH; ++i) {
        JsonValue* outer = json_create_array();
        json_array_append(outer, inner);
        inner = outer;
    }
    std::string ok = nested(JSON_PRINT_MAX_DEPTH, "[", "]");
    EXPECT_EQ(printed(inner), ok);

    JsonValue* deeper = json_create_object();
    json_object_add(deeper, "k", inner);
    // One object more exceeds the print limit. Every printing form fails: null from the three text
    // forms, -1 from the window form.
    EXPECT_EQ(json_print(deeper), nullptr);
    EXPECT_EQ(json_print_formatted(deeper), nullptr);
    char buf[8];
    EXPECT_EQ(json_print_window(deeper, 0, buf, sizeof buf), -1);
    EXPECT_EQ(json_print_into(deeper, buf, sizeof buf), nullptr);
    json_delete(deeper);

    // Deleting a very deep tree needs no recursion either.
    JsonValue* v = json_create_null();
    // 300000 levels is far beyond JSON_MAX_DEPTH, which limits only parsing; the edit functions
    // build the tree at any depth.
    for (int i = 0; i < 300000; ++i) {
        JsonValue* o = json_create_object();
        json_object_add(o, "n", v);
        v = o;
    }
    json_delete(v);
}

TEST(JsonAccess, NamesMatchIgnoringAsciiCaseOnly) {
    // The first member whose name matches wins, so "A" finds the value 1 of "a".
    JsonValue* o = json_parse("{\"a\":1,\"A\":2,\"Err_Code\":3,\"[\":4,\"@\":5,\"\xc9\":6}");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(json_object_get(o, "a")->value.i, 1);
    EXPECT_EQ(json_object_get(o, "A")->value.i, 1);
    EXPECT_EQ(json_object_get(o, "err_code")->value.i, 3);
    EXPECT_EQ(json_object_get(o, "ERR_CODE")->value.i, 3);
    EXPECT_EQ(json_object_get(o, "err_cod"), nullptr);
    EXPECT_EQ(json_object_get(o, "err_codes"), nullptr);
    // Only ASCII letters fold; punctuation whose code differs by 0x20 does not match.
    EXPECT_EQ(json_object_get(o, "{"), nullptr);        // '[' | 0x20
    EXPECT_EQ(json_object_get(o, "`"), nullptr);        // '@' | 0x20
    EXPECT_EQ(json_object_get(o, "\xe9"), nullptr);     // non-ASCII bytes are not folded
    EXPECT_EQ(json_object_get(o, "\xc9")->value.i, 6);
    EXPECT_EQ(json_object_get(o, nullptr), nullptr);
    EXPECT_EQ(json_object_get(nullptr, "a"), nullptr);
    // Objects also answer the array functions by member position; indexes outside 0 to size-1 give
    // null.
    EXPECT_EQ(json_array_size(o), 6);
    EXPECT_EQ(json_array_get(o, 5)->value.i, 6);
    EXPECT_EQ(json_array_get(o, 6), nullptr);
    EXPECT_EQ(json_array_get(o, -1), nullptr);
    json_delete(o);

    JsonValue* s = json_create_string("abc");  // not a container
    // A non-container reports size 0 and finds nothing.
    EXPECT_EQ(json_array_size(s), 0);
    EXPECT_EQ(json_array_get(s, 0), nullptr);
    EXPECT_EQ(json_object_get(s, "abc"), nullptr);
    json_delete(s);
}

TEST(JsonEdit, InsertDetachRemove) {
    JsonValue* a = json_parse("[1,2,3]");
    ASSERT_NE(a, nullptr);
    // Trace: inserting at 0 gives [0,1,2,3], at 2 gives [0,1,15,2,3], and at 99 (past the end)
    // appends 4. At 5 the "s" goes before the 4.
    json_array_insert(a, 0, json_create_int(0));
    json_array_insert(a, 2, json_create_int(15));
    json_array_insert(a, 99, json_create_int(4));
    json_array_insert(a, 5, json_create_string("s"));
    JsonValue* neg = json_create_int(-1);
    // A negative index inserts nothing, so the item is still the caller's to delete.
    json_array_insert(a, -1, neg);  // ignored, still ours
    json_delete(neg);
    EXPECT_EQ(printed(a), "[0,1,15,2,3,\"s\",4]");

    // Indexes shift after each detach. 0 takes 0 and 2 then takes 2 from [1,15,2,3,"s",4]. 4 takes
    // 4 from [1,15,3,"s",4], leaving index 4 out of range.
    JsonValue* first = json_array_detach(a, 0);
    JsonValue* mid = json_array_detach(a, 2);
    JsonValue* last = json_array_detach(a, 4);
    EXPECT_EQ(json_array_detach(a, 4), nullptr);
    EXPECT_EQ(json_array_detach(a, -1), nullptr);
    ASSERT_TRUE(first && mid && last);
    // A detached item's next is cleared, so it stands alone.
    EXPECT_EQ(first->next, nullptr);
    EXPECT_EQ(mid->next, nullptr);
    EXPECT_EQ(printed(first) + printed(mid) + printed(last), "024");
    EXPECT_EQ(printed(a), "[1,15,3,\"s\"]");
    json_delete(first);
    json_delete(mid);
    json_delete(last);
    json_delete(a);

    JsonValue* o = json_parse("{\"context\":{\"x\":1},\"B\":2,\"b\":3,\"c\":4}");
    ASSERT_NE(o, nullptr);
    // Detaching by name also ignores ASCII case.
    JsonValue* ctx = json_object_detach(o, "CONTEXT");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->next, nullptr);
    EXPECT_EQ(printed(ctx), "{\"x\":1}");
    // Removing "b" deletes the first match, "B" with 2, leaving "b":3. A missing name changes
    // nothing.
    json_object_remove(o, "b");  // the first of the two
    json_object_remove(o, "missing");
    EXPECT_EQ(printed(o), "{\"b\":3,\"c\":4}");
    json_object_remove(o, "c");
    json_object_remove(o, "b");
    EXPECT_EQ(printed(o), "{}");
    json_delete(ctx);
    json_delete(o);
}

TEST(JsonEdit, NameOwnershipFollowsTheAddingForm) {
    static const char kLiteral[] = "lit";
    JsonValue* src = json_parse("{\"owned_name\":1,\"other\":2}");
    JsonValue* dst = json_create_object();

    // A parsed member owns its name; re-adding under a literal frees it.
    JsonValue* m = json_object_detach(src, "owned_name");
    ASSERT_NE(m, nullptr);
    // JSON_NAME_IS_CONST is a bit in type marking a name the tree does not own. json_type masks it
    // and still reports JSON_INT.
    EXPECT_FALSE(m->type & JSON_NAME_IS_CONST);
    // The plain adding form stores the given pointer and sets the bit.
    json_object_add(dst, kLiteral, m);
    EXPECT_EQ(m->name, kLiteral);
    EXPECT_TRUE(m->type & JSON_NAME_IS_CONST);
    EXPECT_EQ(json_type(m), JSON_INT);

    // The copying form owns a copy, even of the item's own current name.
    JsonValue* o = json_object_detach(src, "other");
    json_object_add_copy(dst, o->name, o);
    EXPECT_FALSE(o->type & JSON_NAME_IS_CONST);
    EXPECT_STREQ(o->name, "other");

    // A literal name replaced by a copy is not freed (it is static).
    JsonValue* l = json_array_detach(dst, 0);
    char runtime_name[] = "run";
    json_object_add_copy(dst, runtime_name, l);
    // Changing the caller's array after the copy leaves the stored "run" intact.
    runtime_name[0] = 'X';
    EXPECT_EQ(printed(dst), "{\"other\":2,\"run\":1}");

    // Re-adding under a literal frees an owned name; re-adding under the
    // item's own name pointer keeps whatever ownership it had.
    JsonValue* again = json_array_detach(dst, 0);
    // Re-adding under the literal marks the name constant again.
    json_object_add(dst, "other", again);
    EXPECT_TRUE(again->type & JSON_NAME_IS_CONST);
    JsonValue* run = json_array_detach(dst, 0);
    // Re-adding under the item's own name pointer leaves it owned.
    json_object_add(dst, run->name, run);
    EXPECT_FALSE(run->type & JSON_NAME_IS_CONST);
    EXPECT_EQ(printed(dst), "{\"other\":2,\"run\":1}");

    json_delete(src);
    json_delete(dst);
}

TEST(JsonEdit, BadTargetsLeaveTreesIntact) {
    JsonValue* s = json_create_string("text");
    JsonValue* a = json_create_array();
    JsonValue* item = json_create_int(5);
    // Adds into a non-container, with a null parent or item, or of a container into itself are all
    // ignored. item stays unowned and can be appended later.
    json_array_append(s, item);            // not a container: ignored
    json_object_add(s, "k", item);
    json_array_insert(s, 0, item);
    json_array_append(nullptr, item);
    json_array_append(a, nullptr);
    json_object_add(a, "x", nullptr);
    json_array_append(a, a);               // a container cannot hold itself
    EXPECT_EQ(printed(s), "\"text\"");
    EXPECT_EQ(printed(a), "[]");
    EXPECT_EQ(json_array_detach(s, 0), nullptr);
    EXPECT_EQ(json_object_detach(s, "k"), nullptr);
    json_array_append(a, item);
    EXPECT_EQ(printed(a), "[5]");
    json_delete(s);
    json_delete(a);
}

TEST(JsonBuild, Constructors) {
    char borrowed[] = "ref";
    const char* names[] = {"a", "b\"", ""};
    JsonValue* o = json_create_object();
    json_object_add(o, "t", json_create_true());
    json_object_add(o, "f", json_create_false());
    // Any nonzero argument makes true, and true holds 1 in value.i.
    json_object_add(o, "b1", json_create_bool(7));
    json_object_add(o, "b0", json_create_bool(0));
    json_object_add(o, "n", json_create_null());
    json_object_add(o, "s", json_create_string("x"));
    json_object_add(o, "r", json_create_string_ref(borrowed));
    // String array elements are escaped on print like any string.
    json_object_add(o, "sa", json_create_string_array(names, 3));
    // A null array with count 0 gives an empty array, but any other count with null gives null.
    json_object_add(o, "ia", json_create_int_array(nullptr, 0));
    json_object_add(o, "e", json_create_array());
    EXPECT_EQ(printed(o),
              "{\"t\":true,\"f\":false,\"b1\":true,\"b0\":false,\"n\":null,\"s\":\"x\",\"r\":\"ref\","
              "\"sa\":[\"a\",\"b\\\"\",\"\"],\"ia\":[],\"e\":[]}");
    EXPECT_EQ(json_object_get(o, "t")->value.i, 1);
    // The borrowed text is read at print time and never freed by delete.
    borrowed[0] = 'R';
    EXPECT_EQ(printed(json_object_get(o, "r")), "\"Ref\"");
    EXPECT_STREQ(json_string_value(json_object_get(o, "r")), "Ref");
    // json_string_value returns null for a value that is not a string.
    EXPECT_EQ(json_string_value(json_object_get(o, "n")), nullptr);
    EXPECT_EQ(json_create_string(nullptr), nullptr);
    EXPECT_EQ(json_create_int_array(nullptr, 2), nullptr);
    EXPECT_EQ(json_create_int_array(nullptr, -1), nullptr);
    json_delete(o);
}

}  // namespace
