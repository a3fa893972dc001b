// Test fixture: a real nginx (Debian's package) on a loopback address,
// serving files from its own temporary directory, plain or with TLS.  Its
// access log records, for each request, the connection's serial number and
// the request's number on it, so tests can see keep-alive reuse.  The
// server runs in the foreground as a child of the test (killed with it).
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

struct NginxLogLine {
    long connection = 0;   // nginx's serial number of the connection
    long request = 0;      // request number on that connection (1, 2, ...)
    std::string request_line;
    int status = 0;
};

class NginxServer {
public:
    struct Options {
        std::string addr = "127.0.0.1";
        bool tls = false;
        std::string cert_pem, key_pem;   // TLS: certificate (chain) and key
        std::string ssl_ciphers;         // TLS: nginx's ssl_ciphers, when not the default
    };
    static bool available();   // nginx is installed
    explicit NginxServer(const Options& opt);
    NginxServer() : NginxServer(Options()) {}
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    bool ok() const { return pid_ > 0 && port_ > 0; }
    int port() const { return port_; }
    const std::string& dir() const { return dir_; }
    // Puts a file under the document root.
    bool put(const std::string& name, const std::string& content) const;
    std::vector<NginxLogLine> log() const;
    // The log once it holds at least n lines (nginx writes a line after the
    // response has gone out), or as it is after timeout_ms.
    std::vector<NginxLogLine> wait_log(size_t n, int timeout_ms = 3000) const;
    std::string error_log() const;

private:
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};
