// testcloud: the vendor's entry and device servers played on loopback over
// real TLS, with certificates from its own test CA.  One listener serves
// both roles; the name the plug asks for (SNI) picks the role and the
// certificate.  Used by the testcloud program (an operator console) and,
// in-process, by the system tests.
#pragma once
#include <stdint.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/test_ca.h"

struct TestCloudOptions {
    std::string addr = "127.0.0.1";   // listen address (127.x.x.x)
    uint16_t port = 0;                // 0: any free port
    std::string entry_name;           // default: the plug's built-in entry host
    std::string device_name;          // default: the plug's built-in device host
    std::string cached_server;        // entry's "cachedSvr"; default device_name
    int valid_time = 3600;            // entry's "validTimeOnDevice", seconds
    unsigned speed = 1;               // time speed of the plugs it serves (its own delays)
    std::string dir;                  // keeps ca.pem/ca.key and testcloud.conf; "" = memory only
};

// Certificate the servers present.
enum class CertMode { Good, WrongName, Expired, UnknownCa };

struct TestCloudPlug {
    int id;                    // connection number
    std::string role;          // "entry" or "device"
    std::string device_id;     // from its hello ("" before)
    std::string alias;
    bool hello_done = false;
    int heartbeats = 0;
    bool open = true;
    double first_heartbeat_after = -1;   // real seconds from hello to the first heartbeat
};

struct TestCloudAccount {
    std::string password;
    std::string account_id;
};

class TestCloud {
public:
    TestCloud();
    ~TestCloud();
    TestCloud(const TestCloud&) = delete;
    TestCloud& operator=(const TestCloud&) = delete;

    // Makes (or reloads from dir) the CA and certificates and starts
    // listening.  0 or -1 (message on standard error).
    int start(const TestCloudOptions& opt);
    void stop();

    const std::string& addr() const { return opt_.addr; }
    uint16_t port() const { return port_; }
    const std::string& entry_name() const { return opt_.entry_name; }
    const std::string& device_name() const { return opt_.device_name; }
    std::string ca_pem() const { return ca_.cert_pem(); }
    const TestCa& ca() const { return ca_; }
    // The IoT service URL handed out by "getDeviceTokenWithServices"
    // (tools/testcloud/iot_service.h); default: none in the answer.
    void set_iot_url(const std::string& url);
    // "fwList" of "getIntlFwList" answers as this JSON array text instead of
    // the generated entries ("" goes back to them).
    void set_fw_list_json(const std::string& array_text);
    // Lets a simulated board reach this cloud: its names in the hosts
    // file, port 443 redirected, the test CA trusted.  0 or -1.
    int attach_board(const std::string& board_dir) const;

    // Behaviour.
    void add_account(const std::string& user, const std::string& password);
    void set_cert_mode(CertMode m);
    void set_close_in_handshake(bool on);   // close after the ClientHello
    void set_refuse_hello(bool on);         // hello replies carry error_code -1
    void set_answer_heartbeats(bool on);
    void set_cached_server(const std::string& text);
    void set_fw_list_count(int n);          // entries in "getIntlFwList" replies (default 1)

    // Plugs (connections), newest last.
    std::vector<TestCloudPlug> plugs();
    // Id of the newest device-role connection whose hello is done (and that
    // is open), or -1.
    int online_plug();
    // Waits (real ms) until a device-role connection for that device is
    // online; its id or -1.
    int wait_online(int timeout_ms, int after_id = 0);
    // Sends a pushed request ({"method","params"} text; the id is added) and
    // waits for the reply (real ms).  0 with the reply text, or -1.
    int push(int plug, const std::string& method, const std::string& params_json, std::string* reply,
             int timeout_ms);
    // Sends raw payload bytes in one frame / raw bytes outside framing.
    int send_frame(int plug, const std::string& payload);
    int send_raw(int plug, const std::string& bytes);
    // Writes the start of a TLS record and then nothing more.
    int stall_mid_record(int plug);
    int drop(int plug);

    // What arrived: every payload text of a connection, and the decrypted
    // byte stream as received (frames included).
    std::vector<std::string> messages(int plug);
    std::string stream(int plug);
    // Payloads of every connection whose method is `method`.
    std::vector<std::string> messages_with_method(const std::string& method);
    int auth_failures();
    int handshakes_failed();
    int hellos(const std::string& role);

    // Binding table (device id -> user) as the cloud keeps it.
    std::string bound_user(const std::string& device_id);
    void set_binding(const std::string& device_id, const std::string& user);
    std::string account_id(const std::string& user);

    struct Conn;

private:
    void accept_loop();
    void serve(std::shared_ptr<Conn> c);
    void handle(const std::shared_ptr<Conn>& c, const std::string& payload);
    int write_frame(const std::shared_ptr<Conn>& c, const std::string& payload);
    std::shared_ptr<Conn> find(int plug);
    std::string handle_entry(const std::shared_ptr<Conn>& c, const std::string& method, int id,
                             const std::string& payload, void* doc);
    std::string handle_device(const std::shared_ptr<Conn>& c, const std::string& method, int id, void* doc);

    TestCloudOptions opt_;
    TestCa ca_;
    TestCa other_ca_;
    struct Creds;
    std::unique_ptr<Creds> creds_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    bool stopping_ = false;

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<Conn>> conns_;
    std::vector<std::thread> threads_;
    std::map<std::string, TestCloudAccount> accounts_;
    std::map<std::string, std::string> bindings_;   // device id -> user
    CertMode cert_mode_ = CertMode::Good;
    bool close_in_handshake_ = false;
    bool refuse_hello_ = false;
    bool answer_heartbeats_ = true;
    int fw_list_count_ = 1;
    std::string iot_url_;
    std::string fw_list_json_;
    int next_conn_ = 1;
    int next_push_id_ = 30000;
    int auth_failures_ = 0;
    int handshakes_failed_ = 0;
    int hellos_entry_ = 0;
    int hellos_device_ = 0;
};

// Points a simulated board at the testcloud whose --dir is cloud_dir (its
// names, port and CA); 0 or -1 (message on standard error).
int testcloud_attach_dir(const char* cloud_dir, const char* board_dir);

// A JSON string literal of s (quotes, backslashes and control characters escaped).
std::string testcloud_json_quote(const std::string& s);
