// Request dispatcher, reply emission, scrambling and the exclusive-client
// lock, driven through a test request module.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "app/registry.h"
#include "local/client_lock.h"
#include "local/dispatcher.h"
#include "local/errors.h"
#include "local/json.h"

namespace {

// These three globals are reset in SetUp before each dispatcher test.
std::string g_seen_params;    // params as the last handler saw them
std::string g_seen_context;   // context as the last handler saw it
int g_handler_calls = 0;

// Returns the printed text of a value and frees it; "<null>" if printing fails.
std::string print(const JsonValue* v) {
    char* text = json_print(v);
    std::string s = text ? text : "<null>";
    free(text);
    return s;
}

// Records how many times it was called and the params and context it received, so tests can check
// what the dispatcher passed in.
int echo(JsonValue* params, JsonValue* context, JsonValue* result) {
    g_handler_calls++;
    g_seen_params = print(params);
    g_seen_context = print(context);
    json_object_add(result, "ok", json_create_int(1));
    return 0;
}

// Returns the code named by params "rc", after adding a member of its own.
int code(JsonValue* params, JsonValue*, JsonValue* result) {
    g_handler_calls++;
    json_object_add(result, "partial", json_create_int(7));
    JsonValue* rc = json_object_get(params, "rc");
    // A missing or non-integer rc returns 0.
    return json_is_int(rc) ? rc->value.i : 0;
}

// Adds a string of params "n" letters, to make replies of a chosen size.
int big(JsonValue* params, JsonValue*, JsonValue* result) {
    JsonValue* n = json_object_get(params, "n");
    // A missing, non-integer or negative n gives an empty string.
    std::string s(json_is_int(n) && n->value.i > 0 ? n->value.i : 0, 'x');
    json_object_add(result, "s", json_create_string(s.c_str()));
    return 0;
}

// Each method table ends with an entry whose name is empty and whose handler is null.
const MethodEntry kTestMethods[] = {{"echo", echo}, {"code", code}, {"big", big}, {"", nullptr}};
const MethodEntry kOtherMethods[] = {{"echo", echo}, {"", nullptr}};
const RequestModule kTestModule = {"tmod", kTestMethods};
const RequestModule kOtherModule = {"other", kOtherMethods};
// A module with no method table, registered first so the lookup cases can show it is never found.
const RequestModule kNoMethods = {"hollow", nullptr};

const char* const REFUSED = "<refused>";

// Each test starts with the three modules registered and the lock off. TearDown also puts the
// default clock back with nullptr, so the fake clock of ClientLockTest does not carry over.
class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        request_registry_reset();
        register_request_module(&kNoMethods);
        register_request_module(&kTestModule);
        register_request_module(&kOtherModule);
        client_lock_init(0);
        g_seen_params.clear();
        g_seen_context.clear();
        g_handler_calls = 0;
    }
    void TearDown() override {
        request_registry_reset();
        client_lock_set_clock(nullptr);
        client_lock_init(0);
    }

    // Plain request through the buffer path; REFUSED when there is no reply.
    static std::string run(const std::string& request, int is_local = 1, int is_udp = 0,
                           int cap = 4096) {
        std::vector<char> in(request.begin(), request.end());
        // The length passed excludes this byte, so it is never read as part of the request.
        in.push_back('#');   // the spare byte
        // out has one byte more than cap and is zeroed, while out_len tells the handler only cap;
        // on success the handler rewrites out_len with the reply length.
        std::vector<char> out(cap + 1, '\0');
        int out_len = cap;
        int rc = handle_request_plain(in.data(), (int)request.size(), out.data(), &out_len,
                                      is_local, is_udp);
        // Any nonzero rc means the dispatcher produced no reply.
        if (rc != 0) return REFUSED;
        return std::string(out.data(), out_len);
    }
};

TEST_F(DispatcherTest, RepliesFollowRequestOrderWithLookupErrors) {
    struct Case {
        const char* request;
        const char* reply;
    } cases[] = {
        {R"({"tmod":{"echo":{}}})", R"({"tmod":{"echo":{"ok":1,"err_code":0}}})"},
        {R"({"nosuch":{"x":{}}})", R"({"nosuch":{"err_code":-1,"err_msg":"module not support"}})"},
        {R"({"tmod":{"nope":{},"echo":{}}})",
         R"({"tmod":{"nope":{"err_code":-2,"err_msg":"member not support"},"echo":{"ok":1,"err_code":0}}})"},
        {R"({"other":{"echo":{}},"tmod":{"echo":{},"code":{"rc":0}}})",
         R"({"other":{"echo":{"ok":1,"err_code":0}},"tmod":{"echo":{"ok":1,"err_code":0},"code":{"partial":7,"err_code":0}}})"},
        // Names are exact: letter case matters for modules and methods.
        {R"({"TMOD":{"echo":{}},"tmod":{"Echo":{}}})",
         R"({"TMOD":{"err_code":-1,"err_msg":"module not support"},"tmod":{"Echo":{"err_code":-2,"err_msg":"member not support"}}})"},
        // A registered module without a method table is never found.
        {R"({"hollow":{"echo":{}}})", R"({"hollow":{"err_code":-1,"err_msg":"module not support"}})"},
        // A module value that is not an object has no methods to call.
        {R"({"tmod":5})", R"({"tmod":{}})"},
        {R"({})", R"({})"},
        // "Context" is not the context: it is looked up as a module.
        {R"({"Context":{"a":1}})", R"({"Context":{"err_code":-1,"err_msg":"module not support"}})"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.request), c.reply) << c.request;
}

// source and __h_src (0 for local, 1 for remote) are added only when the request's context has no
// source. protocol is always appended, even when one is already present, so the fourth case ends
// with two protocol members. A context that is not an object is replaced by a fresh one.
TEST_F(DispatcherTest, ContextIsCompletedForEveryCall) {
    struct Case {
        const char* request;
        int is_local, is_udp;
        const char* context;
    } cases[] = {
        {R"({"tmod":{"echo":{}}})", 1, 1, R"({"source":"local","__h_src":0,"protocol":"udp"})"},
        {R"({"tmod":{"echo":{}}})", 0, 0, R"({"source":"remote","__h_src":1,"protocol":"tcp"})"},
        {R"({"context":{"source":"remote"},"tmod":{"echo":{}}})", 1, 0,
         R"({"source":"remote","protocol":"tcp"})"},
        {R"({"tmod":{"echo":{}},"context":{"protocol":"x","tid":"t1"}})", 1, 0,
         R"({"protocol":"x","tid":"t1","source":"local","__h_src":0,"protocol":"tcp"})"},
        {R"({"context":[1,2],"tmod":{"echo":{}}})", 1, 1, R"({"source":"local","__h_src":0,"protocol":"udp"})"},
        {R"({"context":"x","tmod":{"echo":{}}})", 0, 1, R"({"source":"remote","__h_src":1,"protocol":"udp"})"},
    };
    for (const Case& c : cases) {
        g_seen_context.clear();
        EXPECT_EQ(run(c.request, c.is_local, c.is_udp), R"({"tmod":{"echo":{"ok":1,"err_code":0}}})")
            << c.request;
        EXPECT_EQ(g_seen_context, c.context) << c.request;
    }
}

// Any params value that is not an object reaches the handler as an empty object; an object arrives
// as it was sent.
TEST_F(DispatcherTest, ParamsThatAreNotObjectsArriveEmpty) {
    const char* params[] = {"null", "5", "\"text\"", "[1,2]", "true", "1.5"};
    for (const char* p : params) {
        g_seen_params = "unset";
        std::string request = std::string(R"({"tmod":{"echo":)") + p + "}}";
        EXPECT_EQ(run(request), R"({"tmod":{"echo":{"ok":1,"err_code":0}}})") << p;
        EXPECT_EQ(g_seen_params, "{}") << p;
    }
    run(R"({"tmod":{"echo":{"a":[1],"b":"c"}}})");
    EXPECT_EQ(g_seen_params, R"({"a":[1],"b":"c"})");
}

// Only -3, -14, -45 and -48 get a message, and it is placed after the handler's own partial
// member. Other codes, including positive ones, are passed through with no message.
TEST_F(DispatcherTest, ErrorCodesGetTheirMessagesAfterHandlerMembers) {
    struct Case {
        int rc;
        const char* tail;
    } cases[] = {
        {0, R"("err_code":0)"},
        {-3, R"("err_code":-3,"err_msg":"invalid argument")"},
        {-14, R"("err_code":-14,"err_msg":"entry not exist")"},
        {-45, R"("err_code":-45,"err_msg":"This method is allowed local only")"},
        {-48, R"("err_code":-48,"err_msg":"TCP connect fail")"},
        {-44, R"("err_code":-44)"},   // the lock's message is the dispatcher's alone
        {-4, R"("err_code":-4)"},
        {-99, R"("err_code":-99)"},
        {3, R"("err_code":3)"},
    };
    for (const Case& c : cases) {
        std::string request = R"({"tmod":{"code":{"rc":)" + std::to_string(c.rc) + "}}}";
        EXPECT_EQ(run(request), std::string(R"({"tmod":{"code":{"partial":7,)") + c.tail + "}}}")
            << c.rc;
    }
    // err_msg has no text for success and is also the source of the lookup error's message.
    EXPECT_EQ(err_msg(0), nullptr);
    EXPECT_STREQ(err_msg(-1), "module not support");
}

// None of these reaches a handler: a trailing newline or leading space, a missing value or colon,
// an array at the top level, and a number with an exponent.
TEST_F(DispatcherTest, MalformedRequestsGetNoReply) {
    const char* requests[] = {
        "",
        "{",
        "}",
        "{\"tmod\":{\"echo\":{}}}\n",    // nothing is trimmed
        " {\"tmod\":{\"echo\":{}}}",
        "{\"tmod\":}",
        "{\"tmod\" {}}",
        "[{}]",
        "{\"a\":1e5}",
    };
    for (const char* r : requests) EXPECT_EQ(run(r), REFUSED) << "[" << r << "]";
    EXPECT_EQ(g_handler_calls, 0);
}

TEST_F(DispatcherTest, DeeplyNestedParamsAreRefusedOrAnsweredWithoutCrashing) {
    std::string deep = R"({"tmod":{"echo":)" + std::string(100000, '[') + std::string(100000, ']') + "}}";
    // 100,000 levels of nesting must come back refused, with no handler run.
    EXPECT_EQ(run(deep), REFUSED);
}

TEST_F(DispatcherTest, ReplyLongerThanTheBufferIsCutToItsCapacity) {
    // The full reply to n=100 sets the reference length for the capacity cases.
    std::string full = run(R"({"tmod":{"big":{"n":100}}})");
    ASSERT_NE(full, REFUSED);
    int len = (int)full.size();
    // A capacity 10 bytes short gives exactly the first len - 10 bytes of the full reply, not a
    // refusal.
    EXPECT_EQ(run(R"({"tmod":{"big":{"n":100}}})", 1, 0, len - 10), full.substr(0, len - 10));
    // Exactly the capacity: sent whole, although no terminator fits.
    EXPECT_EQ(run(R"({"tmod":{"big":{"n":100}}})", 1, 0, len), full);
    EXPECT_EQ(run(R"({"tmod":{"big":{"n":100}}})", 1, 0, len + 1), full);
}

TEST(Scramble, RoundTripAndAutokeyPropagation) {
    const std::string plain = R"({"system":{"get_sysinfo":{}}})";
    std::vector<uint8_t> a(plain.begin(), plain.end());
    scramble(a.data(), (int)a.size());
    // The first output byte is the first input byte XOR 0x5E.
    EXPECT_EQ(a[0], 0x5E ^ '{');
    EXPECT_NE(std::string(a.begin(), a.end()), plain);
    std::vector<uint8_t> back = a;
    unscramble(back.data(), (int)back.size());
    EXPECT_EQ(std::string(back.begin(), back.end()), plain);

    std::vector<uint8_t> b(plain.begin(), plain.end());
    // Flipping input byte 5 leaves output bytes 0 to 4 unchanged and changes every byte after
    // them, which shows that each output byte depends on all earlier input.
    b[5] ^= 0x01;
    scramble(b.data(), (int)b.size());
    for (size_t i = 0; i < a.size(); i++) {
        if (i < 5) {
            EXPECT_EQ(a[i], b[i]) << i;
        } else {
            EXPECT_NE(a[i], b[i]) << i;
        }
    }
}

TEST_F(DispatcherTest, ScrambledRequestGetsScrambledReply) {
    std::string request = R"({"tmod":{"echo":{}}})";
    std::vector<char> in(request.begin(), request.end());
    in.push_back(0);
    scramble(reinterpret_cast<uint8_t*>(in.data()), (int)request.size());
    char out[256];
    int out_len = sizeof(out);
    // The request is unscrambled and dispatched, and the reply comes back scrambled in out with
    // out_len set to its length.
    ASSERT_EQ(handle_request_scrambled(in.data(), (int)request.size(), out, &out_len, 1, 1), 0);
    unscramble(reinterpret_cast<uint8_t*>(out), out_len);
    EXPECT_EQ(std::string(out, out_len), R"({"tmod":{"echo":{"ok":1,"err_code":0}}})");

    // Plain text sent where scrambled text is expected is refused.
    std::vector<char> plain(request.begin(), request.end());
    plain.push_back(0);
    out_len = sizeof(out);
    // Plain text is refused with -1 because, once unscrambled, it is not a valid request.
    EXPECT_EQ(handle_request_scrambled(plain.data(), (int)request.size(), out, &out_len, 1, 1), -1);
}

// One delivered stream piece and the three numbers the sink received with it.
struct Piece {
    std::string bytes;
    int len, total, offset_after;
};
std::vector<Piece> g_pieces;

// Stream sink: checks that each piece is followed by a terminator at piece[len], keeps a copy, and
// returns 0.
int collect(char* piece, int len, int total, int offset_after) {
    EXPECT_EQ(piece[len], '\0');
    g_pieces.push_back({std::string(piece, len), len, total, offset_after});
    return 0;
}

// A request whose reply prints to exactly `size` bytes.
std::string request_of_reply_size(int size) {
    // base is the printed reply with an empty s, which is 38 bytes, so a reply of 2,049 bytes asks
    // for n = 2,011.
    int base = (int)std::string(R"({"tmod":{"big":{"s":"","err_code":0}}})").size();
    return R"({"tmod":{"big":{"n":)" + std::to_string(size - base) + "}}}";
}

TEST_F(DispatcherTest, StreamDeliversThe1024BytePieces) {
    struct Case {
        int size;
        std::vector<int> lens;
    } cases[] = {{2049, {1024, 1024, 1}}, {1024, {1024}}, {1025, {1024, 1}}, {100, {100}}};
    for (const Case& c : cases) {
        std::string request = request_of_reply_size(c.size);
        // With a capacity of 8,192, the buffer path returns the whole reply to compare the pieces
        // against.
        std::string whole = run(request, 1, 0, 8192);
        ASSERT_EQ((int)whole.size(), c.size);

        g_pieces.clear();
        std::vector<char> in(request.begin(), request.end());
        in.push_back(0);
        EXPECT_EQ(handle_request_plain_stream(in.data(), (int)request.size(), collect, 1, 0), 0);
        ASSERT_EQ(g_pieces.size(), c.lens.size()) << c.size;
        std::string joined;
        for (size_t i = 0; i < g_pieces.size(); i++) {
            EXPECT_EQ(g_pieces[i].len, c.lens[i]);
            EXPECT_EQ(g_pieces[i].total, c.size);
            EXPECT_EQ(g_pieces[i].offset_after, (int)(i + 1) * 1024);
            joined += g_pieces[i].bytes;
        }
        EXPECT_EQ(joined, whole);

        // Scrambled stream: the running key carries over between pieces.
        g_pieces.clear();
        std::vector<char> sin(request.begin(), request.end());
        sin.push_back(0);
        scramble(reinterpret_cast<uint8_t*>(sin.data()), (int)request.size());
        EXPECT_EQ(handle_request_scrambled_stream(sin.data(), (int)request.size(), collect, 1, 0), 0);
        std::string sjoined;
        for (const Piece& p : g_pieces) sjoined += p.bytes;
        std::vector<uint8_t> expect(whole.begin(), whole.end());
        // The joined scrambled pieces must equal the whole reply scrambled in one pass, so the key
        // is not restarted at each 1,024-byte piece.
        scramble(expect.data(), (int)expect.size());
        EXPECT_EQ(sjoined, std::string(expect.begin(), expect.end()));
    }
}

TEST_F(DispatcherTest, StreamRefusesMalformedRequests) {
    g_pieces.clear();
    char in[] = "{\"tmod\":{\"echo\":{}}} ";
    // The trailing space makes the request malformed, so -1 comes back before any piece is
    // delivered.
    EXPECT_EQ(handle_request_plain_stream(in, (int)strlen(in), collect, 1, 0), -1);
    EXPECT_TRUE(g_pieces.empty());
}

// Fake clock for the lock, in the same units as set_client_lock_timeout.
uint64_t g_now = 0;
uint64_t test_clock() { return g_now; }

class ClientLockTest : public DispatcherTest {
protected:
    // Turns the lock on and the fake clock at 1000 over the DispatcherTest setup.
    void SetUp() override {
        DispatcherTest::SetUp();
        client_lock_init(1);
        client_lock_set_clock(test_clock);
        g_now = 1000;
    }
    // Builds a one-call request for tmod, with a context carrying the tid only when tid is not
    // null.
    static std::string call(const char* tid, const char* method = "echo") {
        std::string ctx = tid ? std::string(R"("context":{"tid":")") + tid + "\"}," : "";
        return run("{" + ctx + R"("tmod":{")" + method + R"(":{}}})");
    }
};

const char* const OK = R"({"tmod":{"echo":{"ok":1,"err_code":0}}})";
const char* const BLOCKED = R"({"tmod":{"echo":{"err_code":-44,"err_msg":"In use by other client"}}})";

TEST_F(ClientLockTest, OwnerHoldsOthersOffUntilTheTimeoutPasses) {
    ASSERT_TRUE(client_lock_enabled());
    EXPECT_STREQ(client_lock_owner(), "");

    // The first caller with a tid becomes the owner, stamped with the clock's current value.
    EXPECT_EQ(call("A"), OK);
    EXPECT_STREQ(client_lock_owner(), "A");
    EXPECT_EQ(client_lock_owner_time(), 1000u);

    g_now = 1010;
    int calls = g_handler_calls;
    EXPECT_EQ(call("B"), BLOCKED);
    EXPECT_EQ(g_handler_calls, calls);   // the handler was not called
    EXPECT_STREQ(client_lock_owner(), "A");
    EXPECT_EQ(call(nullptr), OK);        // no tid: never blocked
    EXPECT_STREQ(client_lock_owner(), "A");
    EXPECT_EQ(call(""), OK);             // an empty tid counts as none
    EXPECT_STREQ(client_lock_owner(), "A");
    // An unknown method gets the lookup error, not the lock error, even from a caller who is not
    // the owner.
    EXPECT_EQ(call("B", "nope"), R"({"tmod":{"nope":{"err_code":-2,"err_msg":"member not support"}}})");

    g_now = 1120;   // last second of A's hold
    EXPECT_EQ(call("B"), BLOCKED);
    // At 1,121 the owner's last call is 121 behind, one past the hold of 120, so B takes over.
    g_now = 1121;
    EXPECT_EQ(call("B"), OK);
    EXPECT_STREQ(client_lock_owner(), "B");
    g_now = 1122;
    EXPECT_EQ(call("A"), R"({"tmod":{"echo":{"err_code":-44,"err_msg":"In use by other client"}}})");

    // The owner's own calls keep extending the hold.
    g_now = 1200;
    EXPECT_EQ(call("B"), OK);
    g_now = 1300;
    EXPECT_EQ(call("A"), BLOCKED);
    // 1,321 is 121 after B's refresh at 1,200, so the hold has run out.
    g_now = 1321;
    EXPECT_STREQ(client_lock_owner(), "");   // expired: emptied when read
    EXPECT_EQ(call("A"), OK);
}

TEST_F(ClientLockTest, OnlyTheFirst64CharactersIdentifyAClient) {
    // Only the first 64 characters are compared: base+"1" and base+"2" count as the same owner,
    // while the 63-character prefix is a different client and is blocked.
    std::string base(64, 'k');
    EXPECT_EQ(call((base + "1").c_str()), OK);
    EXPECT_EQ(strlen(client_lock_owner()), 64u);
    g_now += 5;
    EXPECT_EQ(call((base + "2").c_str()), OK);
    EXPECT_EQ(call(base.substr(0, 63).c_str()), BLOCKED);
}

TEST_F(ClientLockTest, EveryCallOfARequestIsCheckedAndTimeoutIsAdjustable) {
    // The lock is checked for every call of a request, so one request with several modules or
    // methods is allowed or blocked call by call.
    EXPECT_EQ(run(R"({"context":{"tid":"A"},"tmod":{"echo":{}},"other":{"echo":{}}})"),
              R"({"tmod":{"echo":{"ok":1,"err_code":0}},"other":{"echo":{"ok":1,"err_code":0}}})");
    EXPECT_EQ(run(R"({"context":{"tid":"B"},"tmod":{"echo":{},"code":{}}})"),
              R"({"tmod":{"echo":{"err_code":-44,"err_msg":"In use by other client"},)"
              R"("code":{"err_code":-44,"err_msg":"In use by other client"}}})");
    // A tid that is not a string is no tid.
    EXPECT_EQ(run(R"({"context":{"tid":5},"tmod":{"echo":{}}})"), OK);

    // With a timeout of 5, A's stamp of 1,000 is 6 behind at 1,006, so B takes over.
    set_client_lock_timeout(5);
    g_now += 6;
    EXPECT_EQ(call("B"), OK);
    EXPECT_STREQ(client_lock_owner(), "B");
}

TEST_F(DispatcherTest, LockOffNeverBlocks) {
    // With the lock off, client_lock_owner returns null rather than an empty string.
    ASSERT_FALSE(client_lock_enabled());
    EXPECT_EQ(client_lock_owner(), nullptr);
    EXPECT_EQ(run(R"({"context":{"tid":"A"},"tmod":{"echo":{}}})"), OK);
    EXPECT_EQ(run(R"({"context":{"tid":"B"},"tmod":{"echo":{}}})"), OK);
}

// On input, count gives the room in ids. With no child_ids the result is 0 with count 0 and ids[0]
// set to 256. A wrong shape or a non-string entry gives -3 and an unknown child gives -14; in
// those cases count and ids stay as the caller set them.
TEST(ResolveChildIds, ContextShapes) {
    struct Case {
        const char* context;
        int rc;
        int count;
        int id0;
    } cases[] = {
        {R"({})", 0, 0, 256},                      // whole device
        {R"({"child_ids":[]})", 0, 0, -7},         // ids[0] left as the caller set it
        {R"({"child_ids":"x"})", -3, 2, -7},
        {R"({"child_ids":{"a":"x"}})", -3, 2, -7},
        {R"({"child_ids":[5]})", -3, 2, -7},
        {R"({"child_ids":["no-such-child"]})", -14, 2, -7},
    };
    for (const Case& c : cases) {
        JsonValue* ctx = json_parse(c.context);
        ASSERT_NE(ctx, nullptr);
        int ids[2] = {-7, -7};
        int count = 2;
        EXPECT_EQ(resolve_child_ids(ctx, ids, &count), c.rc) << c.context;
        EXPECT_EQ(count, c.count) << c.context;
        EXPECT_EQ(ids[0], c.id0) << c.context;
        json_delete(ctx);
    }
    int ids[2] = {-7, -7};
    int count = 2;
    // A null context is handled like one with no child_ids.
    EXPECT_EQ(resolve_child_ids(nullptr, ids, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(ids[0], 256);
}

}  // namespace
