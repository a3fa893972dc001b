// nginx on loopback for tests (see nginx_server.h).
#include "tests/support/nginx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

// Absolute path: available() checks that it is executable, and the child execs it directly, so
// nothing is looked up on PATH.
const char* const NGINX = "/usr/sbin/nginx";

// Creates or truncates the file; the result is the stream's state after the write, so a file that
// cannot be opened or written gives false.
bool write_text(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    return (bool)f;
}

// A file that cannot be opened yields an empty string, so log() and error_log() simply find
// nothing before nginx has written.
std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A port free on addr right now.
int free_port(const std::string& addr) {
    // Binding to port 0 makes the kernel pick an unused port, which getsockname reads back; a
    // failed bind returns 0. The socket is closed before nginx binds, so another process may take
    // the port in between, and the constructor's retry loop handles that.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    int port = 0;
    if (bind(fd, (struct sockaddr*)&sa, sizeof sa) == 0) {
        socklen_t len = sizeof sa;
        getsockname(fd, (struct sockaddr*)&sa, &len);
        port = ntohs(sa.sin_port);
    }
    close(fd);
    return port;
}

// One blocking connect attempt: true only while something listens on addr:port, and a loopback
// refusal returns at once.
bool accepts(const std::string& addr, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    bool ok = connect(fd, (struct sockaddr*)&sa, sizeof sa) == 0;
    close(fd);
    return ok;
}

}  // namespace

bool NginxServer::available() { return access(NGINX, X_OK) == 0; }

NginxServer::NginxServer(const Options& opt) {
    if (!available() || (ntohl(inet_addr(opt.addr.c_str())) >> 24) != 127) return;
    char tmpl[] = "/tmp/plugd-nginx-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    // www is the document root that put() writes into; tmp holds every nginx temp path, so nginx
    // needs no system directory.
    mkdir((dir_ + "/www").c_str(), 0755);
    mkdir((dir_ + "/tmp").c_str(), 0755);
    std::string tls_lines;
    if (opt.tls) {
        if (!write_text(dir_ + "/cert.pem", opt.cert_pem) || !write_text(dir_ + "/key.pem", opt.key_pem))
            return;
        tls_lines = "    ssl_certificate " + dir_ + "/cert.pem;\n    ssl_certificate_key " + dir_ +
                    "/key.pem;\n";
        if (!opt.ssl_ciphers.empty()) tls_lines += "    ssl_ciphers " + opt.ssl_ciphers + ";\n";
    }
    // At most five tries, stopping once pid_ is set; each try asks for a new port because the last
    // one may have been taken before nginx bound it.
    for (int attempt = 0; attempt < 5 && pid_ < 0; attempt++) {
        port_ = free_port(opt.addr);
        if (!port_) continue;
        std::string t = dir_ + "/tmp";
        // daemon off and master_process off keep nginx a single foreground process, so the forked
        // pid is the one that serves and the one that is killed. The log format puts $connection
        // and $connection_requests first, then the quoted request line, then the status, which is
        // the layout log() parses.
        std::string conf =
            "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            "error_log " + dir_ + "/error.log warn;\npid " + dir_ + "/nginx.pid;\n"
            "events { worker_connections 64; }\n"
            "http {\n"
            "  log_format plug '$connection $connection_requests \"$request\" $status';\n"
            "  access_log " + dir_ + "/access.log plug;\n"
            "  client_body_temp_path " + t + "/body;\n  proxy_temp_path " + t + "/proxy;\n"
            "  fastcgi_temp_path " + t + "/fastcgi;\n  uwsgi_temp_path " + t + "/uwsgi;\n"
            "  scgi_temp_path " + t + "/scgi;\n"
            "  default_type application/octet-stream;\n"
            "  keepalive_timeout 60;\n  keepalive_requests 1000;\n"
            "  server {\n    listen " + opt.addr + ":" + std::to_string(port_) +
            (opt.tls ? " ssl" : "") + ";\n    root " + dir_ + "/www;\n" + tls_lines +
            "  }\n}\n";
        if (!write_text(dir_ + "/nginx.conf", conf)) return;
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid == 0) {
            // PR_SET_PDEATHSIG kills nginx if the test dies; the getppid check covers a parent
            // that died before prctl took effect.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(1);
            // stdin and stdout go to /dev/null; stderr stays inherited, so nginx's startup
            // complaints still reach the test output.
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            execl(NGINX, NGINX, "-p", dir_.c_str(), "-c", (dir_ + "/nginx.conf").c_str(),
                  (char*)nullptr);
            _exit(127);
        }
        if (pid < 0) return;
        bool up = false;
        // Up to 100 polls 50 ms apart, about 5 s; if nginx has already exited, for example because
        // its bind failed, the next attempt picks a new port.
        for (int i = 0; i < 100 && !up; i++) {
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) break;   // exited: port taken?
            up = accepts(opt.addr, port_);
            if (!up) usleep(50 * 1000);
        }
        if (up) pid_ = pid;
        else {
            // A server that never accepted is killed and reaped, so no zombie or stray listener is
            // left before the next attempt.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    if (pid_ < 0) fprintf(stderr, "nginx did not start: %s\n", error_log().c_str());
}

NginxServer::~NginxServer() {
    if (pid_ > 0) {
        // SIGTERM first, then up to 100 checks 20 ms apart (about 2 s) before SIGKILL.
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100; i++) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            usleep(20 * 1000);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // With KEEP_BOARDS set the directory and its logs stay for inspection; the result of rm is
    // ignored.
    if (!dir_.empty() && !getenv("KEEP_BOARDS")) {
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
}

bool NginxServer::put(const std::string& name, const std::string& content) const {
    // name is relative to www and no subdirectory is created; an empty dir_ means the constructor
    // stopped before mkdtemp, and then this gives false.
    return !dir_.empty() && write_text(dir_ + "/www/" + name, content);
}

std::vector<NginxLogLine> NginxServer::log() const {
    std::vector<NginxLogLine> lines;
    std::istringstream in(read_text(dir_ + "/access.log"));
    std::string line;
    // Lines lacking a quoted request line or the two leading numbers are skipped. Example: 3 2
    // "GET /a HTTP/1.1" 200 gives connection 3, request 2, request_line GET /a HTTP/1.1 and status
    // 200; rfind keeps any quote inside the request line in it.
    while (std::getline(in, line)) {
        NginxLogLine l;
        size_t q1 = line.find('"'), q2 = line.rfind('"');
        if (q1 == std::string::npos || q2 <= q1) continue;
        if (sscanf(line.c_str(), "%ld %ld", &l.connection, &l.request) != 2) continue;
        l.request_line = line.substr(q1 + 1, q2 - q1 - 1);
        l.status = atoi(line.c_str() + q2 + 1);
        lines.push_back(l);
    }
    return lines;
}

std::vector<NginxLogLine> NginxServer::wait_log(size_t n, int timeout_ms) const {
    std::vector<NginxLogLine> lines = log();
    // Re-reads every 20 ms; with the default 3000 ms that is at most 150 re-reads, and the result
    // may still hold fewer than n lines.
    for (int waited = 0; lines.size() < n && waited < timeout_ms; waited += 20) {
        usleep(20 * 1000);
        lines = log();
    }
    return lines;
}

std::string NginxServer::error_log() const { return read_text(dir_ + "/error.log"); }
