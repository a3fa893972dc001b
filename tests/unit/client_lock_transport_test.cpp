// The exclusive-client lock through the real local server: requests with a
// "tid" arrive over UDP and TCP on the simulated board's loopback address,
// and the lock is decided on what came over the wire.  The server runs in
// this process (the device profile has the lock off, so a plugd never has it
// on); it has no stop and stays until the process ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "app/osal.h"
#include "app/registry.h"
#include "board/board.h"
#include "local/client_lock.h"
#include "local/dispatcher.h"
#include "local/json.h"
#include "local/server.h"
#include "tests/unit/flash_board.h"

namespace {

int answer(JsonValue*, JsonValue*, JsonValue* result) {
    json_object_add(result, "ok", json_create_int(1));
    return 0;
}
const MethodEntry kMethods[] = {{"answer", answer}, {"", nullptr}};
const RequestModule kModule = {"tmod", kMethods};

std::string wire(const std::string& plain) {
    std::string s = plain;
    scramble(reinterpret_cast<uint8_t*>(&s[0]), (int)s.size());
    return s;
}

std::string plain(std::string s) {
    unscramble(reinterpret_cast<uint8_t*>(&s[0]), (int)s.size());
    return s;
}

bool readable(int fd, int ms) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

class LockOverTheWire : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(board_.create());
        request_registry_reset();
        register_request_module(&kModule);
        client_lock_init(1);
        memset(&to_, 0, sizeof to_);
        to_.sin_family = AF_INET;
        to_.sin_port = htons(9999);
        to_.sin_addr.s_addr = htonl(board_listen_addr());
        server_create_sockets();
        server_start();
    }

    static std::string request(const char* tid) {
        std::string ctx = tid ? std::string(R"("context":{"tid":")") + tid + "\"}," : "";
        return "{" + ctx + R"("tmod":{"answer":{}}})";
    }

    std::string udp(const char* tid) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        const std::string w = wire(request(tid));
        sendto(fd, w.data(), w.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
        std::string reply;
        if (readable(fd, 3000)) {
            char buf[2048];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) reply = plain(std::string(buf, (size_t)n));
        }
        close(fd);
        return reply;
    }

    std::string tcp(const char* tid) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        std::string reply;
        if (connect(fd, reinterpret_cast<sockaddr*>(&to_), sizeof to_) == 0) {
            const std::string w = wire(request(tid));
            uint32_t len = htonl((uint32_t)w.size());
            std::string frame = std::string(reinterpret_cast<const char*>(&len), 4) + w;
            send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
            std::string got;
            char buf[2048];
            while (readable(fd, 3000)) {
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, (size_t)n);
                if (got.size() >= 4) {
                    memcpy(&len, got.data(), 4);
                    if (got.size() >= 4 + ntohl(len)) {
                        reply = plain(got.substr(4, ntohl(len)));
                        break;
                    }
                }
            }
        }
        close(fd);
        return reply;
    }

    FlashBoard board_;
    sockaddr_in to_;
};

const char* const OK = R"({"tmod":{"answer":{"ok":1,"err_code":0}}})";
const char* const BLOCKED = R"({"tmod":{"answer":{"err_code":-44,"err_msg":"In use by other client"}}})";

TEST_F(LockOverTheWire, FirstTidOwnsThePlugOnBothTransportsUntilItsHoldRunsOut) {
    std::string first;
    for (int i = 0; i < 50 && first.empty(); i++) first = udp("phone-A");   // the server starts up
    EXPECT_EQ(first, OK);
    EXPECT_EQ(tcp("phone-B"), BLOCKED);
    EXPECT_EQ(udp("phone-B"), BLOCKED);
    EXPECT_EQ(tcp(nullptr), OK);   // no tid: never held off
    EXPECT_EQ(tcp("phone-A"), OK);

    // A hold of one second: two seconds after A's last call B takes over.
    set_client_lock_timeout(1);
    EXPECT_EQ(udp("phone-A"), OK);
    osal_sleep_ms(2100);
    EXPECT_EQ(tcp("phone-B"), OK);
    EXPECT_EQ(udp("phone-A"), BLOCKED);
}

}  // namespace
