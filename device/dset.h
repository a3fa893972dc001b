// Configuration data sets: the one configuration image in region 0 that
// holds every runtime module's persistent settings (text data sets sealed
// with AES-256-CBC, binary data sets in plain), and the configuration lock.
//
// Every change of a persistent setting is made as
//     dset_lock(); change in memory; dset_save(mark); dset_unlock();
// (or with a DsetLock guard).  A save rewrites the whole image.
//
// The walkers take the runtime module table from modules_table() (the table
// registered with modules_register_table), so a test can run them over its
// own table.
#pragma once
#include <stdint.h>

static const uint32_t DSET_MAGIC = 0x6A543B2E;
static const uint32_t DSET_VERSION = 0x00020000;        // written; loads accept >= this
static const uint32_t DSET_HEADER_SIZE = 24;
static const uint32_t DSET_IMAGE_READ = 4096;           // bytes read at load
static const uint32_t DSET_SEALED_MAX = 4072;           // longest sealed section accepted
// Longest sealed section written: the largest multiple of 16 not above
// DSET_SEALED_MAX, so that every image written is also accepted on load.
static const uint32_t DSET_SEALED_AREA = 4064;
static const uint32_t DSET_ENTRY_HEADER = 28;           // 24-byte name + u32 length
static const uint32_t DSET_NAME_FIELD = 24;             // 23 significant characters + NUL

// Header field offsets.
enum {
    DSET_OFF_MAGIC = 0,
    DSET_OFF_VERSION = 4,
    DSET_OFF_PLAIN_END = 8,
    DSET_OFF_SEALED_LEN = 12,
    DSET_OFF_CHECKSUM = 16,
    DSET_OFF_RESET_MARK = 20,
};

// Start-up steps (also declared weak in app/startup_hooks.h).
void dset_lock_create();   // creates mod_dset_lock; logs "mod_dset_lock create fail"
void dset_derive_key();    // key = SHA-256(factory device id), IV = factory MAC + 10 zero bytes
void dset_load_all();      // reads the image; load() or set_defaults(0) per module

void dset_lock();
void dset_unlock();

// Scoped holder of the configuration lock.
class DsetLock {
public:
    DsetLock() { dset_lock(); }
    ~DsetLock() { dset_unlock(); }
    DsetLock(const DsetLock&) = delete;
    DsetLock& operator=(const DsetLock&) = delete;
};

// Rewrites the whole image from every module's current settings.
// reset_mark is 1 on the reset paths, else 0.  Returns 0, or -1 when the
// partition could not be erased or written.
int dset_save(int reset_mark);

// set_defaults(reason) / after_reset() of every runtime module that has the
// hook, in table order.
void dset_defaults_all(int reason);
void dset_after_reset_all();

// The derived key and initial vector (tests and tools).
void dset_key(uint8_t key[32], uint8_t iv[16]);
