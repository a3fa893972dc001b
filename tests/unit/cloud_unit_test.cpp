// Pieces of the cloud connection that need no server: frame reassembly and
// escaping, tracked requests, the persisted "cloud" data set, and the name
// lookup's 5-second budget.
#include <gtest/gtest.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <ftw.h>

#include <string>
#include <vector>

#include "app/osal.h"
#include "app/registry.h"
#include "board/board.h"
#include "board/sim_board.h"
#include "cloud/cloud_frame.h"
#include "cloud/cloud_internal.h"
#include "cloud/tls_client.h"
#include "local/json.h"

namespace {

// Lays out one frame for the receiver: two fixed header bytes, then the payload length as a 16-bit
// big-endian count, then the payload. For example, an 8-byte payload gives the length bytes 0x00
// 0x08 after the header.
std::string frame(const std::string& payload) {
    std::string f = "\xA1\xB2";
    f += (char)(payload.size() >> 8);
    f += (char)(payload.size() & 0xFF);
    return f + payload;
}

// Callback for cloud_rx_feed. It prints each complete document into the vector passed as user, or
// "?" when printing fails, and it frees both the text and the document, so it owns every document
// it is handed.
void collect(JsonValue* doc, void* user) {
    char* text = json_print(doc);
    ((std::vector<std::string>*)user)->push_back(text ? text : "?");
    free(text);
    json_delete(doc);
}

// Sends the stream to a fresh, zeroed receiver in chunks of piece bytes and returns the printed
// documents in arrival order. Each call must report its whole chunk as consumed.
std::vector<std::string> feed(const std::string& bytes, size_t piece) {
    CloudRx rx;
    memset(&rx, 0, sizeof rx);
    std::vector<std::string> out;
    for (size_t i = 0; i < bytes.size(); i += piece) {
        // The last chunk may be shorter. For example, 10 bytes with piece 4 go in as chunks of 4,
        // 4 and 2.
        size_t n = bytes.size() - i < piece ? bytes.size() - i : piece;
        EXPECT_EQ(cloud_rx_feed(&rx, (const uint8_t*)bytes.data() + i, (int)n, collect, &out), (int)n);
    }
    return out;
}

TEST(CloudFrames, ReassemblyAcrossPiecesBadHeadersAndOversizedPayloads) {
    std::string a = "{\"id\":1}", b = "{\"method\":\"heartBeat\",\"id\":2}";
    std::string big = "{\"x\":\"" + std::string(1100, 'y') + "\"}";
    // The wrapper {"x":" plus "} takes 8 bytes, so 1,016 letters make exactly 1,024 bytes, and big
    // comes to 1,108.
    std::string edge = "{\"x\":\"" + std::string(1024 - 8, 'z') + "\"}";   // exactly 1,024 bytes
    ASSERT_EQ(edge.size(), 1024u);
    std::string max_ok = "{\"x\":\"" + std::string(1023 - 8, 'w') + "\"}";   // 1,023 bytes
    // A bad 4-byte header is dropped as a whole; the next header is found.
    std::string stream = frame(a) + "\x12\x34\x56\x78" + frame(big) + frame(edge) + frame(max_ok) + frame(b);
    // Pieces of 1, 3 and 7 bytes split headers, length bytes and payloads at many points; 4,096
    // delivers the whole stream in a single call.
    for (size_t piece : {(size_t)1, (size_t)3, (size_t)7, (size_t)4096}) {
        SCOPED_TRACE(piece);
        std::vector<std::string> got = feed(stream, piece);
        // Only a, max_ok and b come through. The bad header, big and edge are all dropped, so
        // 1,023 bytes is the largest payload accepted and 1,024 is already too long.
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0], a);
        EXPECT_EQ(got[1].size(), 1023u);
        EXPECT_EQ(got[2], b);
    }
}

TEST(CloudFrames, EscapedLengthMatchesTheEscapedText) {
    std::string text = "a\"b\\c\b\t\n\f\r\x01\x1f end";
    long n = cloud_escaped_length(text.data(), text.size());
    char out[128];
    int w = cloud_escape(text.data(), text.size(), out, sizeof out);
    // The count cloud_escape writes must equal cloud_escaped_length, so a caller can size the
    // buffer before escaping.
    ASSERT_EQ(w, n);
    EXPECT_EQ(std::string(out, (size_t)w), "a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f end");
    // The escaped text parses back to the original.
    std::string quoted = "\"" + std::string(out, (size_t)w) + "\"";
    JsonValue* v = json_parse(quoted.c_str());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(json_string_value(v)), text);
    json_delete(v);
    // When the escaped text does not fit the 5-byte buffer, -1 comes back instead of a partial
    // count.
    EXPECT_EQ(cloud_escape(text.data(), text.size(), out, 5), -1);
}

// Records what a tracked request's callbacks saw: the last status passed and the number of
// replies.
struct Outcome {
    int status = 0;
    int replies = 0;
};
void on_status(int status, void* u) { ((Outcome*)u)->status = status; }
void on_reply(JsonValue*, void* u) { ((Outcome*)u)->replies++; }

TEST(CloudPending, OneReplyCompletesEveryRequestWithItsIdAndTheRestTimeOut) {
    CloudContext c;
    memset(&c, 0, sizeof c);
    Outcome a, b, other, lost;
    ASSERT_EQ(pending_add(&c, 7, &a, on_status, on_reply), 0);
    ASSERT_EQ(pending_add(&c, 9, &other, on_status, on_reply), 0);
    // Ids need not be unique: a and b both wait on 7, while other waits on 9.
    ASSERT_EQ(pending_add(&c, 7, &b, on_status, on_reply), 0);   // the id came round again
    JsonValue* reply = json_parse("{\"error_code\":0,\"id\":7}");
    // One reply with id 7 runs the reply callback of both waiting requests and returns 2; the
    // second call finds none left.
    EXPECT_EQ(pending_complete(&c, 7, reply), 2);
    EXPECT_EQ(pending_complete(&c, 7, reply), 0);
    json_delete(reply);
    EXPECT_EQ(a.replies, 1);
    EXPECT_EQ(b.replies, 1);
    // A request completed by a reply gets no status callback, so its status stays 0.
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(pending_expire(&c, 3), 2);   // 5 - 3 left
    EXPECT_EQ(other.status, 0);
    // The next 2 seconds reach the limit for request 9, which gets CLOUD_REQ_NO_REPLY and leaves
    // the list empty.
    EXPECT_EQ(pending_expire(&c, 2), 0);
    EXPECT_EQ(other.status, CLOUD_REQ_NO_REPLY);
    EXPECT_EQ(c.pending, nullptr);
    ASSERT_EQ(pending_add(&c, 11, &lost, on_status, on_reply), 0);
    // Every waiting request receives the given status, and the list is emptied.
    pending_fail_all(&c, CLOUD_REQ_LOST);
    EXPECT_EQ(lost.status, CLOUD_REQ_LOST);
    EXPECT_EQ(c.pending, nullptr);
}

// save() reports the length of its text through len, which must match the text; the caller frees
// the buffer.
std::string save_text() {
    int32_t len = 0;
    char* t = (char*)cloud_module_hooks.save(&len);
    std::string s = t ? t : "";
    EXPECT_EQ((size_t)len, s.size());
    free(t);
    return s;
}

TEST(CloudDataSet, ExistingTextLoadsAndSavesByteForByteAndDefaultsKeepTheAccount) {
    // A full record that includes the optional npdevs and npsef servers. Because it saves back
    // byte for byte, this is also the fixed key order used on save.
    const std::string stored =
        "{\"npdevs\":\"devs.example\",\"npsef\":\"sef.example\",\"user\":\"alice@example.com\","
        "\"aId\":\"A1B2\",\"puser\":\"\",\"pwd\":\"\",\"bind\":1}";
    cloud_module_hooks.load(stored.c_str());
    EXPECT_EQ(save_text(), stored);
    // Keys in another order, and without the optional servers.
    cloud_module_hooks.load("{\"bind\":0,\"pwd\":\"pw\",\"puser\":\"bob\",\"aId\":\"\",\"user\":\"\"}");
    // Save ignores the order the keys were loaded in, and servers that were absent on load are
    // left out.
    EXPECT_EQ(save_text(), "{\"user\":\"\",\"aId\":\"\",\"puser\":\"bob\",\"pwd\":\"pw\",\"bind\":0}");
    // Over-long values are cut to their fields, never past them.
    std::string long_user(300, 'u');
    cloud_module_hooks.load(("{\"user\":\"" + long_user + "\",\"bind\":1}").c_str());
    // user is cut to 64 characters, and the cut value is followed directly by the next key.
    EXPECT_NE(save_text().find("\"user\":\"" + std::string(64, 'u') + "\","), std::string::npos);
    // Garbage leaves an empty account.
    cloud_module_hooks.load("not json");
    // Unparseable text leaves every string empty and bind 0, with no servers.
    EXPECT_EQ(save_text(), "{\"user\":\"\",\"aId\":\"\",\"puser\":\"\",\"pwd\":\"\",\"bind\":0}");

    cloud_module_hooks.load(stored.c_str());
    // npdevs and npsef are dropped, while user, aId and bind come through untouched.
    cloud_module_hooks.set_defaults(1);   // reset without reboot: servers only
    EXPECT_EQ(save_text(), "{\"user\":\"alice@example.com\",\"aId\":\"A1B2\",\"puser\":\"\",\"pwd\":\"\",\"bind\":1}");
    cloud_module_hooks.load("{\"user\":\"alice\",\"aId\":\"A1\",\"puser\":\"p\",\"pwd\":\"w\",\"bind\":1}");
    // puser and pwd are emptied and bind drops to 0, while user and aId remain.
    cloud_module_hooks.set_defaults(0);   // reset with reboot: the account stays, unbound
    EXPECT_EQ(save_text(), "{\"user\":\"alice\",\"aId\":\"A1\",\"puser\":\"\",\"pwd\":\"\",\"bind\":0}");
    CloudContext c;
    memset(&c, 0, sizeof c);
    strcpy(c.user, "alice");
    // acc_initial_state picks the starting state from the context: a user who is not bound gives
    // ACC_UNBIND_PENDING, a bound user gives ACC_BOUND, and no user but a puser gives
    // ACC_CHECK_ACCOUNT.
    EXPECT_EQ(acc_initial_state(&c), ACC_UNBIND_PENDING);
    c.bound = 1;
    EXPECT_EQ(acc_initial_state(&c), ACC_BOUND);
    c.user[0] = '\0';
    strcpy(c.puser, "bob");
    EXPECT_EQ(acc_initial_state(&c), ACC_CHECK_ACCOUNT);
    // Leaves an empty data set behind for any later test.
    cloud_module_hooks.load("{}");
}

// nftw callback that removes each entry. With FTW_DEPTH, files are visited before their directory,
// so each directory is already empty when it is removed.
int rm_entry(const char* p, const struct stat*, int, struct FTW*) { return remove(p), 0; }

TEST(CloudLookup, HangingLookupGivesUpAfterFiveSecondsAndTheLateWorkerKeepsItsResult) {
    char tmpl[] = "/tmp/cloud-lookup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    SimBoardOptions o;
    o.time_speed = 100;
    ASSERT_EQ(sim_board_create(tmpl, o), 0);
    // board_init finds the simulated board directory through BOARD_ENV.
    setenv(BOARD_ENV, tmpl, 1);
    ASSERT_EQ(board_init(), 0);
    // The simulated board resolves known.test to a fixed loopback address, so this first lookup
    // succeeds without delay.
    ASSERT_EQ(sim_board_add_host(tmpl, "known.test", "127.0.0.9"), 0);
    struct addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    ASSERT_EQ(cv_getaddrinfo("known.test", "443", &hints, &res), 0);
    ASSERT_NE(res, nullptr);
    board_freeaddrinfo(res);

    // A hang of 4 seconds stays under the limit, so the lookup waits it out and still returns an
    // address.
    ASSERT_EQ(sim_board_set_lookup_hang(tmpl, 4), 0);   // within the budget
    uint64_t t0 = osal_time_ms();
    ASSERT_EQ(cv_getaddrinfo("known.test", "443", &hints, &res), 0);
    EXPECT_GE(osal_time_ms() - t0, 4000u);
    board_freeaddrinfo(res);

    ASSERT_EQ(sim_board_set_lookup_hang(tmpl, 8), 0);   // longer than the budget
    t0 = osal_time_ms();
    res = nullptr;
    // With an 8-second hang the caller gives up at the limit. It returns -1, leaves res null and
    // comes back between 5 and 7 seconds after the call.
    EXPECT_EQ(cv_getaddrinfo("known.test", "443", &hints, &res), -1);
    uint64_t took = osal_time_ms() - t0;
    EXPECT_EQ(res, nullptr);
    EXPECT_GE(took, 5000u);
    EXPECT_LT(took, 7000u);
    // Let the worker finish after its caller left (ASan checks it writes nowhere).
    osal_sleep_ms(4000);
    // Runs board_init again without the simulated board directory, then removes that directory
    // bottom-up.
    unsetenv(BOARD_ENV);
    board_init();
    nftw(tmpl, rm_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace
