// One connection of the test cloud (server.cpp and handlers.cpp).
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include "tools/testcloud/testcloud.h"

struct TestCloud::Conn {
    TestCloud* cloud = nullptr;
    int id = 0;
    std::mutex io;   // every call into the TLS contexts
    mbedtls_net_context net;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    // Guarded by the cloud's mu_.
    std::string role = "device";
    std::string device_id;
    std::string alias;
    bool hello_done = false;
    int heartbeats = 0;
    bool open = true;
    bool stalled = false;
    std::vector<std::string> messages;
    std::string stream;
    std::map<int, std::string> replies;
    // Frame decoder state (reader thread only).
    std::string pending;

    Conn() {
        mbedtls_net_init(&net);
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&conf);
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
    }
    ~Conn() {
        mbedtls_net_free(&net);
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

