// fwimage: builds, signs and inspects firmware images, and makes signing
// keys.  Shared pieces of its commands.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include <mbedtls/pk.h>

// Reads a whole file; false on failure (message on standard error).
bool read_file(const std::string& path, std::vector<uint8_t>* out);
bool write_file(const std::string& path, const std::vector<uint8_t>& data, int mode = 0644);

// Loads a PEM or DER key, private or public.  0 or -1 (message printed).
int load_key(const std::string& path, bool need_private, mbedtls_pk_context* pk);
// The key's public half as the plug's key text (base64 of the key blob).
int key_blob_text(mbedtls_pk_context* pk, std::string* text);
// Random source for key making and signing.
int fwimage_random(void*, unsigned char* out, size_t len);

int cmd_keygen(int argc, char** argv);
int cmd_pubkey(int argc, char** argv);
int cmd_build(int argc, char** argv);
int cmd_inspect(int argc, char** argv);
