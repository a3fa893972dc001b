// Device profile: the model table and the selected row, the profile store
// (a log of JSON records in region 1), the MAC and device id in effect, the
// banner and the delayed reboot.
//
// Profile store record: u32 magic 0x20160215, u32 text length, JSON text
// padded to 4.  The current profile is the last record with the magic whose
// text fits in the partition.  A record is written length, text, magic last,
// so an interrupted write leaves the previous record current.
#include "device/profile.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <mutex>

#include "app/osal.h"
#include "board/board.h"
#include "device/factory.h"
#include "device/nvram.h"
#include "local/json.h"

namespace {

const char* const kFwVersion = "1.0.15 Build 200825 Rel.111911";
const char* const kFwVersionShort = "1.0.15";

// Each hook is a weak symbol and is called only when its owner is linked in.
void zr210_board_setup() {
    if (outlets_board_setup) outlets_board_setup();
    if (ntc_board_setup) ntc_board_setup();
}

// Without the outlet code linked in, the board always counts as idle.
int zr210_idle() { return any_outlet_on ? !any_outlet_on() : 1; }

// profile_load matches the stored "model" against match_name and falls back to row 0 when nothing
// matches.
const ModelProfile kModels[] = {
    {
        "ZR210(US)",                          // match name
        "ZR210(US)",                          // model
        "ZR210",                              // short model
        "Smart Wi-Fi Plug",                   // device name
        "4F2A9C61D07E83B5A6C9E1F0237B8D54",   // OEM id
        "9D31E7A40C5B28F6E4A17C0D93B6F258",   // hardware id
        "1.0",                                // hardware version
        "US",                                 // region
        "REZ.ORAZUDOZIROZORU",                // device type
        "CORVANE_Smart Plug",                 // default alias prefix
        0,                                    // network option
        0,                                    // tid flag
        1,                                    // auto-update flag
        zr210_board_setup,
        nullptr,                              // start-up hook
        zr210_idle,
        nullptr,                              // LED option hook
        nullptr,                              // profile-apply hook
    },
};

const uint32_t kStoreSize = NVRAM_PARTITION_SIZE;

// Guards the profile JSON and the profile store.
std::mutex g_mutex;
// Set by profile_register_table; null and 0 until a table is registered.
const ModelProfile* g_table = nullptr;
int g_count = 0;
// A copy of the chosen row; valid only while g_selected_set is true.
ModelProfile g_selected;
bool g_selected_set = false;
bool g_default = false;
// Owned here: replaced by profile_load, freed by profile_reset_for_test.
JsonValue* g_json = nullptr;

std::mutex g_reboot_mutex;
// Created on the first delayed reboot and reused afterwards.
OsalTimer* g_reboot_timer = nullptr;
// Set when the timer starts; only profile_reset_for_test clears it.
bool g_reboot_pending = false;
void (*g_reboot_action)() = nullptr;

// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8.
uint32_t pad4(uint32_t n) { return (uint32_t)(((uint64_t)n + 3) & ~(uint64_t)3); }

// A short read gives false; the word is stored big-endian.
bool read_word(uint32_t offset, uint32_t* v) {
    uint8_t w[4];
    if (osal_nvram_read(NVRAM_PROFILE, offset, w, sizeof w) != (int)sizeof w) return false;
    *v = get_be32(w);
    return true;
}

// Walks the records from offset 0.  Returns the offset where the walk
// stopped; *last gets the offset of the last good record (-1 when none).
uint64_t walk_store(int64_t* last) {
    *last = -1;
    uint64_t off = 0;
    // A record header of 8 bytes must start before the end of the partition.
    while (off + 8 < kStoreSize) {
        uint32_t magic = 0, length = 0;
        // Erased flash or any other first word ends the log here.
        if (!read_word((uint32_t)off, &magic) || magic != PROFILE_MAGIC) break;
        if (!read_word((uint32_t)off + 4, &length)) break;
        // A record whose text would run past the partition is not counted.
        if (off + 8 + (uint64_t)length > kStoreSize) break;
        *last = (int64_t)off;
        // Example: length 13 gives a 24-byte record, so the next one starts 24 bytes later.
        off += 8 + (uint64_t)pad4(length);
    }
    // The first byte after the last good record, which is where write_record appends.
    return off;
}

// True when [offset, offset + length) of the store reads as erased flash.
bool store_erased(uint32_t offset, uint32_t length) {
    uint8_t buf[256];
    while (length > 0) {
        uint32_t n = length < sizeof buf ? length : (uint32_t)sizeof buf;
        if (osal_nvram_read(NVRAM_PROFILE, offset, buf, n) != (int)n) return false;
        for (uint32_t i = 0; i < n; i++)
            if (buf[i] != 0xFF) return false;
        offset += n;
        length -= n;
    }
    return true;
}

// Reads the current profile JSON from the store (an empty object when the
// store has none or it does not parse as an object).
JsonValue* read_store() {
    int64_t last = -1;
    walk_store(&last);
    JsonValue* json = nullptr;
    uint32_t length = 0;
    if (last >= 0 && read_word((uint32_t)last + 4, &length)) {
        // The buffer is zero-filled with one extra byte, so the text is NUL-terminated for
        // json_parse; a failed allocation ends up as an empty object.
        std::unique_ptr<char[]> text(new (std::nothrow) char[(size_t)length + 1]());
        if (text && osal_nvram_read(NVRAM_PROFILE, (uint32_t)last + 8, text.get(), length) == (int)length)
            json = json_parse(text.get());
    }
    // A valid document that is not an object, such as an array, is dropped.
    if (json && !json_is_object(json)) {
        json_delete(json);
        json = nullptr;
    }
    return json ? json : json_create_object();
}

// Writes one record after the last one, or at 0 after an erase when the
// space after the log is not erased or too small.
int write_record(const char* text, uint32_t length) {
    // Example: 13 bytes of text need 8 + 16 = 24 bytes; a record larger than the partition is
    // refused.
    uint64_t record = 8 + (uint64_t)pad4(length);
    if (record > kStoreSize) return -1;
    int64_t last = -1;
    uint64_t off = walk_store(&last);
    // Writing can only go onto erased bytes. When the tail is too short or dirty, the whole
    // partition is erased and the log restarts at 0, dropping every older record.
    if (off + record > kStoreSize || !store_erased((uint32_t)off, (uint32_t)record)) {
        if (osal_nvram_erase(NVRAM_PROFILE) < 0) return -1;
        off = 0;
    }
    uint8_t w[4];
    put_be32(w, length);
    if (osal_nvram_write(NVRAM_PROFILE, (uint32_t)off + 4, w, 4) != 4) return -1;
    // Empty text skips the text write; the header alone forms the record.
    if (length && osal_nvram_write(NVRAM_PROFILE, (uint32_t)off + 8, text, length) != (int)length) return -1;
    put_be32(w, PROFILE_MAGIC);
    // Until this word lands, walk_store stops at the new record, so the previous record remains
    // the current one.
    return osal_nvram_write(NVRAM_PROFILE, (uint32_t)off, w, 4) == 4 ? 0 : -1;
}

int save_locked() {
    // The caller holds g_mutex.
    if (!g_json) g_json = json_create_object();
    if (!g_json) return -1;
    char* text = json_print(g_json);
    if (!text) return -1;
    // strlen leaves out the NUL; read_store restores it through its zeroed buffer.
    int rc = write_record(text, (uint32_t)strlen(text));
    free(text);
    return rc;
}

// Replaces (or, for null, removes) a member of the profile and saves.
int replace_and_save(const char* key, const char* value) {
    std::lock_guard<std::mutex> g(g_mutex);
    if (!g_json) g_json = json_create_object();
    if (!g_json) return -1;
    // Removing first keeps the key from appearing twice.
    json_object_remove(g_json, key);
    if (value) {
        JsonValue* v = json_create_string(value);
        if (!v) return -1;
        json_object_add(g_json, key, v);
    }
    return save_locked();
}

// Copies only a string of exactly want characters that fits with its NUL, so a 40-character
// deviceId needs cap 41; otherwise null.
const char* profile_string(const char* key, size_t want, char* out, size_t cap) {
    std::lock_guard<std::mutex> g(g_mutex);
    const char* s = g_json ? json_string_value(json_object_get(g_json, key)) : nullptr;
    if (!s || strlen(s) != want || want >= cap) return nullptr;
    memcpy(out, s, want + 1);
    return out;
}

void do_reboot() {
    // The test hook, when set, replaces board_reboot.
    if (g_reboot_action)
        g_reboot_action();
    else
        board_reboot();
}

void reboot_timer_fired(void*) { do_reboot(); }

}  // namespace

const char* fw_version() { return kFwVersion; }
const char* fw_version_short() { return kFwVersionShort; }

// A count of 0 or less clears the table.
void profile_register_table(const ModelProfile* rows, int count) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_table = count > 0 ? rows : nullptr;
    g_count = count > 0 ? count : 0;
}

void profile_register_model_table() { profile_register_table(kModels, (int)(sizeof kModels / sizeof kModels[0])); }

void profile_load() {
    if (!g_table) profile_register_model_table();
    JsonValue* json = read_store();

    char model[PROFILE_MODEL_MAX + 1] = {0};
    // A missing or non-string model leaves the name empty; longer names are cut to 32 characters.
    const char* m = json_string_value(json_object_get(json, "model"));
    if (m) strncpy(model, m, PROFILE_MODEL_MAX);
    const ModelProfile* row = nullptr;
    // The first matching row wins; rows without a match_name are skipped.
    for (int i = 0; i < g_count && !row; i++)
        if (g_table[i].match_name && strcmp(g_table[i].match_name, model) == 0) row = &g_table[i];
    bool use_default = row == nullptr;
    if (use_default) {
        printf("use default profile\n");
        fflush(stdout);
        row = &g_table[0];
    }

    // Board set-up runs before the selection is published and outside the lock.
    if (row->board_setup) row->board_setup();
    {
        std::lock_guard<std::mutex> g(g_mutex);
        // The previous JSON is freed and the freshly read one is owned by g_json.
        if (g_json) json_delete(g_json);
        g_json = json;
        g_selected = *row;
        g_selected_set = true;
        g_default = use_default;
    }
    // The apply hook gets the JSON and the stored row copy without the lock and may change that
    // copy.
    if (g_selected.apply) g_selected.apply(json, &g_selected);

    printf("%s\n", "\n#######################################");
    printf("\tCORVANE IoT Platform %s\n", g_selected.model);
    printf("\tSoftware version: %s\n", kFwVersion);
    printf("\tHardware version: %s\n", g_selected.hw_ver);
    printf("#######################################\n");
    fflush(stdout);
}

void profile_run_startup_hook() {
    const ModelProfile* p = profile();
    if (p->startup_hook) p->startup_hook();
}

const ModelProfile* profile() {
    // Before profile_load this gives the registered row 0, or the built-in row when no table is
    // registered.
    if (g_selected_set) return &g_selected;
    if (g_table) return &g_table[0];
    return &kModels[0];
}

int profile_is_default() { return g_default ? 1 : 0; }

const char* profile_model() { return profile()->model; }
const char* profile_short_model() { return profile()->short_model; }
const char* profile_device_name() { return profile()->device_name; }
const char* profile_oem_id() { return profile()->oem_id; }
const char* profile_hw_id() { return profile()->hw_id; }
const char* profile_hw_ver() { return profile()->hw_ver; }
const char* profile_region() { return profile()->region; }
const char* profile_device_type() { return profile()->device_type; }
const char* profile_alias_prefix() { return profile()->alias_prefix; }
int profile_network_option() { return profile()->network_option; }
int profile_tid_flag() { return profile()->tid_flag; }
int profile_auto_update() { return profile()->auto_update; }
int profile_led_option() { return profile()->led_option ? (profile()->led_option() ? 1 : 0) : 0; }
int is_idle() { return profile()->idle_check ? (profile()->idle_check() ? 1 : 0) : 1; }

void device_mac(uint8_t out[6]) {
    char text[13];
    uint8_t mac[6];
    // The override counts only as exactly 12 hexadecimal characters; anything else falls back to
    // the factory MAC.
    if (profile_string("mic_mac", 12, text, sizeof text) && hex_to_bytes(text, mac, 6) == 0) {
        memcpy(out, mac, 6);
        return;
    }
    factory_mac(out);
}

void device_id(char* out, int n) {
    if (!out || n <= 0) return;
    // Clamped so at most 40 bytes are zeroed and copied.
    if (n > 40) n = 40;
    memset(out, 0, (size_t)n);
    char text[41];
    // The override must be exactly 40 characters; otherwise the factory id is used.
    if (profile_string("deviceId", 40, text, sizeof text)) {
        memcpy(out, text, (size_t)n);
        return;
    }
    factory_device_id(out, n);
}

void make_child_id(char* out, int index) {
    // 41 zeroed bytes keep the id terminated after device_id fills 40.
    char id[41] = {0};
    device_id(id, 40);
    // Example: index 1 appends "01"; 40 + 2 + NUL = 43 bytes.
    snprintf(out, 43, "%s%02d", id, index);
}

void mac_compact(const uint8_t mac[6], char* out) {
    // 12 digits plus the NUL fill exactly 13 bytes.
    snprintf(out, 13, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

void mac_colon(const uint8_t mac[6], char* out) {
    snprintf(out, 18, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

int hex_to_bytes(const char* text, uint8_t* out, int n) {
    if (!text || !out || n < 0) return -1;
    memset(out, 0, (size_t)n);
    for (int i = 0; i < n; i++) {
        int b = parse_hex_byte(text + 2 * i);
        // A negative result stops the conversion; out keeps the bytes converted so far and zeros
        // after them.
        if (b < 0) return -1;
        out[i] = (uint8_t)b;
    }
    return 0;
}

int set_profile_model(const char* text) {
    // A null model is ignored and counts as success.
    if (!text) return 0;
    return replace_and_save("model", text);
}

int set_profile_mac(const uint8_t* mac6) {
    // Removing the override makes device_mac fall back to the factory MAC.
    if (!mac6) return replace_and_save("mic_mac", nullptr);
    char text[13];
    mac_compact(mac6, text);
    return replace_and_save("mic_mac", text);
}

int set_profile_device_id(const char* text) { return replace_and_save("deviceId", text); }

int profile_set_member(const char* key, const JsonValue* value) {
    if (!key) return -1;
    // The profile keeps its own copy of the value, made through its text.
    JsonValue* copy = nullptr;
    if (value) {
        char* text = json_print(value);
        copy = text ? json_parse(text) : nullptr;
        free(text);
        if (!copy) return -1;
    }
    // The copy is made before locking, so printing does not hold g_mutex.
    std::lock_guard<std::mutex> g(g_mutex);
    if (!g_json) g_json = json_create_object();
    if (!g_json) {
        json_delete(copy);
        return -1;
    }
    json_object_remove(g_json, key);
    // Nothing is written to flash; save_profile stores the change.
    if (copy) json_object_add_copy(g_json, key, copy);
    return 0;
}

int save_profile() {
    std::lock_guard<std::mutex> g(g_mutex);
    return save_locked();
}

void reboot_after(int seconds) {
    std::lock_guard<std::mutex> g(g_reboot_mutex);
    // A pending reboot ignores later calls, even those asking for a shorter delay.
    if (g_reboot_pending) return;
    // Negative delays also reboot at once.
    if (seconds <= 0) {
        do_reboot();
        return;
    }
    // If no timer can be created, the device reboots at once instead of not at all.
    if (!g_reboot_timer && osal_timer_create(&g_reboot_timer, reboot_timer_fired, nullptr) != 0) {
        g_reboot_timer = nullptr;
        printf("reboot timer create fail\n");
        fflush(stdout);
        do_reboot();
        return;
    }
    // Multiplied in 64 bits: 2147483647 seconds is about 2.1e12 ms, which is clamped to
    // 0xFFFFFFFF.
    uint64_t ms = (uint64_t)seconds * 1000;
    g_reboot_pending = true;
    osal_timer_start(g_reboot_timer, ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)ms);
}

void profile_set_reboot_action(void (*action)()) {
    std::lock_guard<std::mutex> g(g_reboot_mutex);
    g_reboot_action = action;
}

// The registered table stays. The reboot lock is released before g_mutex is taken, so the two are
// never held together.
void profile_reset_for_test() {
    {
        std::lock_guard<std::mutex> g(g_reboot_mutex);
        if (g_reboot_timer) osal_timer_stop(g_reboot_timer);
        g_reboot_pending = false;
    }
    std::lock_guard<std::mutex> g(g_mutex);
    if (g_json) json_delete(g_json);
    g_json = nullptr;
    g_selected_set = false;
    g_default = false;
    factory_forget();
}
