// Configuration image and relay-state cache on a simulated board.  The test
// has its own encoder and decoder of the image (key and IV computed here from
// the board's factory values) so that the layout on flash is checked
// independently of device/dset.cpp.
#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/sha256.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "app/registry.h"
#include "device/dset.h"
#include "device/nvram.h"
#include "board/sim_board.h"
#include "device/state_cache.h"
#include "tests/unit/flash_board.h"

namespace {

using Bytes = std::vector<uint8_t>;

// MTD index of the configuration partition; the image starts at offset 0 and the relay-state cache
// sits further in at kCacheBase, so a save that erases the partition also clears the cache.
const int kConfigMtd = 6;
// Offset of the cache header inside partition kConfigMtd, beyond the 4096 bytes that the image
// header plus the largest sealed section (24 + 4072) can take.
const uint32_t kCacheBase = 0xE000;

// ---- fake runtime modules -------------------------------------------------

struct Fake {
    // When false, save returns nullptr, so the module contributes no text entry and gets
    // set_defaults(0) on the next load.
    bool has_text = true;
    std::string text;
    // For CONFIG_BINARY modules, save hands out this buffer itself and a load writes into it, so
    // its contents show whether a binary load happened.
    Bytes blob;   // binary data set buffer
    // Each text passed to load, in call order; empty means the module never received a data set.
    std::vector<std::string> loads;
    // Reasons passed to set_defaults; a load that finds no usable data set for a module is
    // expected to pass 0.
    std::vector<int> defaults;
    // Count of after_reset calls.
    int after_reset = 0;
};

// One fake per table row; the enum below gives the indices.
const int kFakes = 7;
Fake g_fake[kFakes];
// Lets the hook functions, which receive no module pointer, look up their own row's config_kind;
// set in SetUp.
RuntimeModule* g_table_ptr = nullptr;
// Shared log of defaults and after_reset calls across all modules, used to check the order modules
// are visited in.
std::vector<std::string> g_calls;

// N is fixed per instantiation, so every module gets distinct plain functions that can sit in a
// RuntimeModuleHooks table without captures.
template <int N>
struct FakeHooks {
    static void set_defaults(int reason) {
        g_fake[N].defaults.push_back(reason);
        g_calls.push_back(std::to_string(N) + ":defaults:" + std::to_string(reason));
    }
    static void load(const char* text) { g_fake[N].loads.push_back(text); }
    // Returns the binary buffer itself for CONFIG_BINARY, a strdup'd heap copy for text, or
    // nullptr when has_text is false; len receives the byte count without the NUL.
    static void* save(int32_t* len) {
        if (g_table_ptr[N].config_kind == CONFIG_BINARY) {
            *len = (int32_t)g_fake[N].blob.size();
            return g_fake[N].blob.data();
        }
        if (!g_fake[N].has_text) return nullptr;
        *len = (int32_t)g_fake[N].text.size();
        return strdup(g_fake[N].text.c_str());
    }
    static void after_reset() {
        g_fake[N].after_reset++;
        g_calls.push_back(std::to_string(N) + ":after_reset");
    }
    static const RuntimeModuleHooks hooks;
};
template <int N>
const RuntimeModuleHooks FakeHooks<N>::hooks = {nullptr, nullptr, set_defaults, load, save, after_reset};

// A stored name that is 24 characters of this string must still find the module, so the loader has
// to compare on 23 characters.
const char* const kLongName = "a_module_name_longer_than_23_chars";   // stored as its first 23

// Indices into g_fake and g_test_table; they must stay in the same order as the table rows.
enum { APP, TRAIT, NETIF, LONGNAME, SCHEDULE, CLOUD, USAGE };

// APP and USAGE are CONFIG_NONE rows with no data set and must never get defaults from a load;
// SCHEDULE is the only binary row.
RuntimeModule g_test_table[kFakes] = {
    {"app", 0, CONFIG_NONE, &FakeHooks<0>::hooks},
    {"trait", 0, CONFIG_TEXT, &FakeHooks<1>::hooks},
    {"netif", 0, CONFIG_TEXT, &FakeHooks<2>::hooks},
    {kLongName, 0, CONFIG_TEXT, &FakeHooks<3>::hooks},
    {"schedule", 0, CONFIG_BINARY, &FakeHooks<4>::hooks},
    {"cloud", 0, CONFIG_TEXT, &FakeHooks<5>::hooks},
    {"usage", 0, CONFIG_NONE, &FakeHooks<6>::hooks},
};

// Rows with a data set: every row except APP and USAGE.
const int kDataSets[] = {TRAIT, NETIF, LONGNAME, SCHEDULE, CLOUD};

// Restores the fakes before each test: four texts and a 64-byte schedule blob.
void reset_fakes() {
    for (int i = 0; i < kFakes; i++) {
        g_fake[i] = Fake();
        // loaded is the flag the loader sets on the table row; clearing it lets each test see
        // which modules a load reached.
        g_test_table[i].loaded = 0;
    }
    g_fake[TRAIT].text = "{\"alias\":\"kitchen\",\"state\":[1,0]}";
    g_fake[NETIF].text = "{\"ssid\":\"home\",\"key\":\"secret\"}";
    g_fake[LONGNAME].text = "{\"long\":true}";
    g_fake[CLOUD].text = "{\"server\":\"example.invalid\",\"bind\":1}";
    g_fake[SCHEDULE].blob.resize(64);
    // The pattern i*7+3 is never 0 for i in 0..63 (3, 10, …, 444 wrapping to 188), so a zeroed
    // buffer cannot be mistaken for a restored one.
    for (size_t i = 0; i < 64; i++) g_fake[SCHEDULE].blob[i] = (uint8_t)(i * 7 + 3);
    g_calls.clear();
}

// Clears what a previous load did but keeps the texts, so the next save still has content; zeroing
// the schedule buffer makes a binary load visible when the pattern comes back.
void forget_loads() {
    for (int i = 0; i < kFakes; i++) {
        g_fake[i].loads.clear();
        g_fake[i].defaults.clear();
        g_fake[i].after_reset = 0;
        g_test_table[i].loaded = 0;
    }
    std::fill(g_fake[SCHEDULE].blob.begin(), g_fake[SCHEDULE].blob.end(), 0);
    g_calls.clear();
}

// ---- independent image codec ----------------------------------------------

uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
// Big-endian write, the byte order of every header word and length field in both the image and the
// cache.
void put32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// Identity the test codec seals with: the factory one unless a test
// stands for earlier firmware that sealed with a debug override.
const char* g_seal_id = FlashBoard::kDeviceId;
const char* g_seal_mac = FlashBoard::kMac;

// The key is SHA-256 over exactly 40 bytes of the id string, so the id must have at least 40
// characters; the IV is the six parsed MAC bytes followed by ten zeros.
void test_key(uint8_t key[32], uint8_t iv[16]) {
    mbedtls_sha256_ret((const unsigned char*)g_seal_id, 40, key, 0);
    memset(iv, 0, 16);
    ASSERT_EQ(sim_parse_mac(g_seal_mac, iv), 0);
}

// AES-256-CBC over whole 16-byte blocks with no padding; callers pass a multiple of 16 bytes,
// which build_image pads to and decode checks.
Bytes cbc(const Bytes& in, int mode) {
    uint8_t key[32], iv[16];
    test_key(key, iv);
    Bytes out(in.size());
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    if (mode == MBEDTLS_AES_ENCRYPT)
        mbedtls_aes_setkey_enc(&aes, key, 256);
    else
        mbedtls_aes_setkey_dec(&aes, key, 256);
    // An empty input skips the cipher call and yields an empty output.
    if (!in.empty()) mbedtls_aes_crypt_cbc(&aes, mode, in.size(), iv, in.data(), out.data());
    mbedtls_aes_free(&aes);
    return out;
}

// Wrapping 32-bit sum of unsigned bytes, the form stored in header word 16 for the sealed section.
uint32_t sum(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i < n; i++) s += p[i];
    return s;
}

// Result of the test's own parse of an image: valid means the header passed its checks, and texts
// and blobs hold the sealed and plain entries by name.
struct Decoded {
    bool valid = false;
    uint32_t version = 0, plain_end = 0, sealed_len = 0, reset_mark = 0;
    bool terminated = false;
    std::map<std::string, std::string> texts;
    std::map<std::string, Bytes> blobs;
};

// Layout: a 24-byte header of big-endian words (magic, version, plain_end, sealed_len, checksum,
// reset_mark), sealed_len bytes of ciphertext, then plain entries up to a terminator whose name
// starts with 0. Each entry is a 24-byte NUL-padded name, a 4-byte length and a body padded to a
// multiple of 4.
Decoded decode(const Bytes& flash) {
    Decoded d;
    // Fewer than 4096 bytes cannot hold the header plus the largest sealed section accepted, 24 +
    // 4072.
    if (flash.size() < 4096) return d;
    const uint8_t* h = flash.data();
    d.version = be32(h + 4);
    d.plain_end = be32(h + 8);
    d.sealed_len = be32(h + 12);
    d.reset_mark = be32(h + 20);
    // 4072 is what fits after the 24-byte header in 4096 bytes; combined with the multiple-of-16
    // rule, the largest accepted value is 4064.
    if (be32(h) != 0x6A543B2E || d.sealed_len > 4072 || d.sealed_len % 16) return d;
    if (sum(h + 24, d.sealed_len) != be32(h + 16)) return d;
    d.valid = true;
    Bytes plain = cbc(Bytes(h + 24, h + 24 + d.sealed_len), MBEDTLS_AES_DECRYPT);
    size_t pos = 0;
    // A remainder shorter than a 28-byte header cannot hold an entry and is ignored.
    while (pos + 28 <= plain.size()) {
        if (plain[pos] == 0) {
            d.terminated = true;
            break;
        }
        // strnlen caps the name at 24, so a name filling the field without a NUL still stops.
        std::string name((const char*)&plain[pos], strnlen((const char*)&plain[pos], 24));
        uint32_t len = be32(&plain[pos + 24]);
        // A zero length or a body running past the plaintext ends the walk, leaving later entries
        // unread.
        if (pos + 28 + len > plain.size() || len == 0) break;
        // The text is taken up to its first NUL, not up to len.
        d.texts[name] = std::string((const char*)&plain[pos + 28]);
        // Bodies are 4-aligned: len 9 rounds to 12, so the next entry starts 40 bytes further on.
        pos += 28 + ((len + 3) & ~3u);
    }
    // The plain section starts right after the ciphertext, at 24 + sealed_len.
    size_t p = 24 + d.sealed_len;
    while (p + 28 <= flash.size() && flash[p] != 0) {
        std::string name((const char*)&flash[p], strnlen((const char*)&flash[p], 24));
        uint32_t len = be32(&flash[p + 24]);
        if (p + 28 + len > flash.size()) break;
        d.blobs[name] = Bytes(flash.begin() + p + 28, flash.begin() + p + 28 + len);
        p += 28 + ((len + 3) & ~3u);
    }
    // plain_end is checked only when a terminator was reached; it must be the terminator's offset
    // plus 4.
    if (p + 28 <= flash.size()) {
        EXPECT_EQ(d.plain_end, p + 4) << "plain_end points past the terminator header";
    }
    return d;
}

// Plaintext builders for crafted images.
void add_entry(Bytes& plain, const std::string& name, const std::string& text, int64_t len_override = -1) {
    size_t pos = plain.size();
    uint32_t len = len_override >= 0 ? (uint32_t)len_override : (uint32_t)text.size() + 1;
    // The body follows the length field when that is plausible, so that
    // the next entry starts where a reader expects it.
    size_t body = len <= 4096 ? ((len + 3) & ~(size_t)3) : ((text.size() + 1 + 3) & ~(size_t)3);
    plain.resize(pos + 28 + body, 0);
    memcpy(&plain[pos], name.data(), std::min<size_t>(name.size(), 24));
    put32(&plain[pos + 24], len);
    // The text is cut to the body size, so with a short len the stored bytes may lack a NUL.
    memcpy(&plain[pos + 28], text.data(), std::min(text.size(), body));
}
// A 28-byte all-zero header; its zero first name byte ends the sealed entries.
void add_terminator(Bytes& plain) { plain.resize(plain.size() + 28, 0); }

// Plain-section entry for build_image; a negative len_override stores data.size() as the length.
struct Blob {
    std::string name;
    Bytes data;
    int64_t len_override = -1;
};

// Builds an image: header, sealed plaintext (padded with zeros), plain
// entries and terminator.  plain_end_override < 0 computes the real value.
Bytes build_image(Bytes plain, const std::vector<Blob>& blobs, uint32_t version = 0x00020000,
                  int64_t plain_end_override = -1) {
    // Padding is under 16 bytes, too short for a 28-byte header, so readers stop there.
    plain.resize((plain.size() + 15) & ~(size_t)15, 0);
    Bytes sealed = cbc(plain, MBEDTLS_AES_ENCRYPT);
    Bytes img(24 + sealed.size());
    memcpy(&img[24], sealed.data(), sealed.size());
    for (const Blob& b : blobs) {
        size_t pos = img.size();
        // Pad bytes after each blob are 0xFF like erased flash, while the name field is zeroed
        // before the name is copied in.
        img.resize(pos + 28 + ((b.data.size() + 3) & ~(size_t)3), 0xFF);
        memset(&img[pos], 0, 24);
        memcpy(&img[pos], b.name.data(), std::min<size_t>(b.name.size(), 24));
        put32(&img[pos + 24], b.len_override >= 0 ? (uint32_t)b.len_override : (uint32_t)b.data.size());
        if (!b.data.empty()) memcpy(&img[pos + 28], b.data.data(), b.data.size());
    }
    // Offset of the terminator header; plain_end points 4 bytes into it. For example, with 48
    // sealed bytes and no blobs, the terminator is at 72 and plain_end is 76.
    uint32_t terminator = (uint32_t)img.size();
    img.resize(img.size() + 28, 0);
    put32(&img[0], 0x6A543B2E);
    put32(&img[4], version);
    put32(&img[8], plain_end_override >= 0 ? (uint32_t)plain_end_override : terminator + 4);
    put32(&img[12], (uint32_t)sealed.size());
    put32(&img[16], sum(sealed.data(), sealed.size()));
    // Reset mark 0, the value dset_save(0) writes.
    put32(&img[20], 0);
    return img;
}

// Returns what dset_load_all printed; the tests treat an empty string as a load with no
// complaints.
std::string capture_load() {
    testing::internal::CaptureStdout();
    dset_load_all();
    return testing::internal::GetCapturedStdout();
}

// Each test gets a fresh simulated board, the fake module table registered in place of the real
// one, and fresh cache positions.
class DsetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(board_.create());
        // Keeps the real table so TearDown can put it back for other suites.
        saved_table_ = modules_table(&saved_count_);
        g_table_ptr = g_test_table;
        modules_register_table(g_test_table, kFakes);
        reset_fakes();
        // Key derivation reads the board's identity, so it runs after the board is created.
        dset_derive_key();
        // Cache positions remembered from an earlier test's board would point at records that no
        // longer exist.
        state_cache_forget_positions();
    }
    void TearDown() override { modules_register_table(saved_table_, (uint8_t)saved_count_); }

    // The partition is filled with 0xFF first, so everything past the image reads as erased flash.
    void put_image(const Bytes& img) {
        ASSERT_TRUE(board_.fill(kConfigMtd, 0xFF));
        ASSERT_TRUE(board_.write(kConfigMtd, 0, img.data(), img.size()));
    }

    // Every data-set module either loaded or got set_defaults(0), never both,
    // and the modules without a data set were left alone.
    void expect_each_loaded_or_defaulted() {
        for (int i : kDataSets) {
            bool loaded = g_test_table[i].loaded == 1;
            SCOPED_TRACE(g_test_table[i].name);
            if (loaded) {
                EXPECT_TRUE(g_fake[i].defaults.empty());
            } else {
                EXPECT_EQ(g_fake[i].defaults, std::vector<int>{0});
                EXPECT_TRUE(g_fake[i].loads.empty());
            }
        }
        EXPECT_TRUE(g_fake[APP].defaults.empty());
        EXPECT_TRUE(g_fake[USAGE].defaults.empty());
    }

    // Stricter check for refused images: no data-set module loaded anything, and each got exactly
    // one set_defaults(0).
    void expect_all_defaults() {
        for (int i : kDataSets) {
            SCOPED_TRACE(g_test_table[i].name);
            EXPECT_EQ(g_test_table[i].loaded, 0);
            EXPECT_EQ(g_fake[i].defaults, std::vector<int>{0});
            EXPECT_TRUE(g_fake[i].loads.empty());
        }
        EXPECT_TRUE(g_fake[APP].defaults.empty());
        EXPECT_TRUE(g_fake[USAGE].defaults.empty());
    }

    FlashBoard board_;
    // Registry table in place before SetUp, restored in TearDown.
    RuntimeModule* saved_table_ = nullptr;
    int saved_count_ = 0;
};

// ---- configuration image ------------------------------------------------------

TEST_F(DsetTest, SavedImageDecodesWithKeyFromDeviceIdAndIvFromMac) {
    // dset_save's argument ends up in the header's reset_mark word: 1 here, and 0 after the second
    // save below.
    ASSERT_EQ(dset_save(1), 0);
    Decoded d = decode(board_.read(kConfigMtd));
    ASSERT_TRUE(d.valid);
    EXPECT_EQ(d.version, 0x00020000u);
    EXPECT_EQ(d.reset_mark, 1u);
    EXPECT_TRUE(d.terminated);
    std::map<std::string, std::string> want = {
        {"trait", g_fake[TRAIT].text},
        {"netif", g_fake[NETIF].text},
        {std::string(kLongName, 23), g_fake[LONGNAME].text},
        {"cloud", g_fake[CLOUD].text},
    };
    EXPECT_EQ(d.texts, want);
    // Only the CONFIG_BINARY module lands in the plain section; all texts go in the sealed one.
    ASSERT_EQ(d.blobs.size(), 1u);
    EXPECT_EQ(d.blobs["schedule"], g_fake[SCHEDULE].blob);

    ASSERT_EQ(dset_save(0), 0);
    EXPECT_EQ(decode(board_.read(kConfigMtd)).reset_mark, 0u);
}

// Debug overrides of the device id and MAC do not change the key: settings
// saved before an override load after it, and an image sealed with an
// override (as earlier firmware did) still loads and is resealed with the
// factory identity.
TEST_F(DsetTest, SettingsStayReadableAcrossIdentityOverrides) {
    const char* kOtherId = "0123456789ABCDEF0123456789ABCDEF01234567";
    const uint8_t kOtherMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_EQ(dset_save(0), 0);
    // The overrides change what the board reports; the load that follows re-deriving the key still
    // succeeds, which shows the key comes from factory values.
    ASSERT_EQ(set_profile_device_id(kOtherId), 0);
    ASSERT_EQ(set_profile_mac(kOtherMac), 0);
    dset_derive_key();
    forget_loads();
    ASSERT_EQ(capture_load(), "");
    EXPECT_EQ(g_fake[TRAIT].loads, std::vector<std::string>{g_fake[TRAIT].text});

    Bytes plain;
    add_entry(plain, "trait", "{\"old\":1}");
    add_terminator(plain);
    // The codec identity is swapped only while building, then restored, so later decode calls use
    // the factory key.
    g_seal_id = kOtherId;
    g_seal_mac = "02:11:22:33:44:55";
    Bytes img = build_image(plain, {});
    g_seal_id = FlashBoard::kDeviceId;
    g_seal_mac = FlashBoard::kMac;
    put_image(img);
    forget_loads();
    capture_load();
    EXPECT_EQ(g_fake[TRAIT].loads, std::vector<std::string>{"{\"old\":1}"});
    // The resave must use the factory identity: decode with the factory key finds the current
    // text.
    ASSERT_EQ(dset_save(0), 0);
    EXPECT_EQ(decode(board_.read(kConfigMtd)).texts["trait"], g_fake[TRAIT].text);

    // nullptr clears the overrides, so later tests see the factory identity.
    ASSERT_EQ(set_profile_device_id(nullptr), 0);
    ASSERT_EQ(set_profile_mac(nullptr), 0);
}

TEST_F(DsetTest, LoadHandsEachModuleItsOwnDataSet) {
    g_fake[NETIF].has_text = false;   // nothing to store: defaults on the next start
    ASSERT_EQ(dset_save(0), 0);
    // Copied before forget_loads zeroes the buffer; the load must restore these exact 64 bytes.
    Bytes blob = g_fake[SCHEDULE].blob;
    forget_loads();

    ASSERT_EQ(capture_load(), "");
    EXPECT_EQ(g_fake[TRAIT].loads, std::vector<std::string>{g_fake[TRAIT].text});
    EXPECT_EQ(g_fake[LONGNAME].loads, std::vector<std::string>{g_fake[LONGNAME].text});
    EXPECT_EQ(g_fake[CLOUD].loads, std::vector<std::string>{g_fake[CLOUD].text});
    EXPECT_EQ(g_fake[SCHEDULE].blob, blob);
    EXPECT_EQ(g_test_table[SCHEDULE].loaded, 1);
    EXPECT_EQ(g_test_table[NETIF].loaded, 0);
    EXPECT_EQ(g_fake[NETIF].defaults, std::vector<int>{0});
    expect_each_loaded_or_defaulted();
}

TEST_F(DsetTest, InvalidImagesStartEveryDataSetFromDefaults) {
    ASSERT_EQ(dset_save(0), 0);
    const Bytes good = board_.read(kConfigMtd);
    const uint32_t sealed_len = be32(&good[12]);
    // The half-cut case needs a real run of ciphertext to overwrite.
    ASSERT_GT(sealed_len, 32u);

    struct Case {
        const char* name;
        std::function<void(Bytes&)> mutate;
    };
    auto set32 = [](Bytes& b, size_t off, uint32_t v) { put32(&b[off], v); };
    // Recomputes the checksum over what sealed_len claims (limited to the bytes present), so only
    // the length check can refuse the image.
    auto resum = [](Bytes& b) { put32(&b[16], sum(&b[24], std::min<size_t>(be32(&b[12]), b.size() - 24))); };
    // Each case damages one thing in a good image; every one must leave all data sets at defaults.
    const Case cases[] = {
        {"blank flash", [](Bytes& b) { std::fill(b.begin(), b.end(), 0xFF); }},
        {"zeroed flash", [](Bytes& b) { std::fill(b.begin(), b.end(), 0x00); }},
        {"bad magic", [&](Bytes& b) { set32(b, 0, 0x6A543B2F); }},
        {"checksum + 1", [&](Bytes& b) { set32(b, 16, be32(&b[16]) + 1); }},
        {"checksum - 1", [&](Bytes& b) { set32(b, 16, be32(&b[16]) - 1); }},
        {"old version", [&](Bytes& b) { set32(b, 4, 0x00010000); }},
        {"version just below", [&](Bytes& b) { set32(b, 4, 0x0001FFFF); }},
        {"sealed section cut short",
         [&](Bytes& b) { std::fill(b.begin() + 24 + sealed_len / 2, b.begin() + 24 + sealed_len, 0xFF); }},
        {"header cut short", [](Bytes& b) { std::fill(b.begin() + 10, b.end(), 0xFF); }},
        {"sealed_len 4080 with matching sum", [&](Bytes& b) { set32(b, 12, 4080); resum(b); }},
        {"sealed_len 4088 with matching sum", [&](Bytes& b) { set32(b, 12, 4088); resum(b); }},
        {"sealed_len not a multiple of 16", [&](Bytes& b) { set32(b, 12, sealed_len - 4); resum(b); }},
        {"sealed_len near 2^32", [&](Bytes& b) { set32(b, 12, 0xFFFFFFF0u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes img = good;
        c.mutate(img);
        put_image(img);
        forget_loads();
        capture_load();
        expect_all_defaults();
    }

    // A newer version is accepted.
    Bytes newer = good;
    // Only the version word changes; the checksum covers the sealed bytes alone and still matches.
    put32(&newer[4], 0x00030000);
    put_image(newer);
    forget_loads();
    capture_load();
    EXPECT_EQ(g_fake[TRAIT].loads, std::vector<std::string>{g_fake[TRAIT].text});
    EXPECT_EQ(g_test_table[SCHEDULE].loaded, 1);
    expect_each_loaded_or_defaulted();
}

// The stored schedule is 64 bytes. With the buffer resized to 60, 68 or 0, the loader must neither
// copy nor mark it loaded, while the text sets still load.
TEST_F(DsetTest, BinaryDataSetOfAnotherSizeIsIgnored) {
    ASSERT_EQ(dset_save(0), 0);
    for (size_t size : {60u, 68u, 0u}) {
        SCOPED_TRACE(size);
        forget_loads();
        g_fake[SCHEDULE].blob.assign(size, 0xAB);
        capture_load();
        EXPECT_EQ(g_test_table[SCHEDULE].loaded, 0);
        EXPECT_EQ(g_fake[SCHEDULE].defaults, std::vector<int>{0});
        EXPECT_EQ(g_fake[SCHEDULE].blob, Bytes(size, 0xAB)) << "buffer written although the size differs";
        EXPECT_EQ(g_fake[TRAIT].loads.size(), 1u);
        // Back to 64 bytes for the next round.
        g_fake[SCHEDULE].blob.assign(64, 0);
    }
}

TEST_F(DsetTest, TextThatDoesNotFitIsLeftOutWithEveryLaterText) {
    // 4102 bytes, more than the whole sealed area can hold.
    g_fake[NETIF].text = "\"" + std::string(4100, 'n') + "\"";
    ASSERT_EQ(dset_save(0), 0);
    Decoded d = decode(board_.read(kConfigMtd));
    ASSERT_TRUE(d.valid);
    // The long-name module and cloud follow netif in table order and are dropped with it; trait,
    // before it, survives.
    EXPECT_EQ(d.texts.size(), 1u);
    EXPECT_EQ(d.texts.count("trait"), 1u);
    EXPECT_EQ(d.blobs.count("schedule"), 1u);

    forget_loads();
    capture_load();
    EXPECT_EQ(g_fake[TRAIT].loads.size(), 1u);
    EXPECT_EQ(g_test_table[SCHEDULE].loaded, 1);
    for (int i : {NETIF, LONGNAME, CLOUD}) EXPECT_EQ(g_fake[i].defaults, std::vector<int>{0}) << g_test_table[i].name;
}

// Near the end of the sealed area: whatever a save stores must load back.
// (An area filled up to 4072 bytes would pad to 4080 and be refused.)
TEST_F(DsetTest, EveryStoredTextLoadsBackAtTheSizeLimit) {
    // Only trait has text, so one entry plus a terminator decides the sealed size.
    for (int i : {NETIF, LONGNAME, CLOUD}) g_fake[i].has_text = false;
    int stored = 0;
    // 81 lengths. At 4060 the entry is 28 + 4064 = 4092 bytes, above the 4064-byte maximum, so at
    // least that one is left out; this is why stored stays below 81.
    for (size_t n = 3980; n <= 4060; n++) {
        SCOPED_TRACE(n);
        g_fake[TRAIT].text = std::string(n, 't');
        ASSERT_EQ(dset_save(0), 0);
        Decoded d = decode(board_.read(kConfigMtd));
        ASSERT_TRUE(d.valid) << "sealed_len " << d.sealed_len;
        forget_loads();
        capture_load();
        // Each text is either stored and loaded back, or left out and defaulted.
        if (d.texts.count("trait")) {
            stored++;
            EXPECT_EQ(g_fake[TRAIT].loads, std::vector<std::string>{g_fake[TRAIT].text});
        } else {
            EXPECT_EQ(g_fake[TRAIT].defaults, std::vector<int>{0});
        }
    }
    EXPECT_GT(stored, 0);
    EXPECT_LT(stored, 81);
}

TEST_F(DsetTest, CraftedTextEntriesAreBoundsChecked) {
    // A valid schedule entry in each crafted image shows the plain section is read independently
    // of sealed-entry errors.
    const std::vector<Blob> blobs = {{"schedule", Bytes(64, 0x5A)}};
    {
        SCOPED_TRACE("length above what remains");
        Bytes plain;
        add_entry(plain, "trait", "{\"a\":1}");
        // The body is still sized from "{}", so cloud sits where a reader would expect it if it
        // ignored the bad length.
        add_entry(plain, "netif", "{}", 5000);
        add_entry(plain, "cloud", "{\"c\":1}");
        add_terminator(plain);
        put_image(build_image(plain, blobs));
        forget_loads();
        EXPECT_NE(capture_load().find("ill len:5000\n"), std::string::npos);
        EXPECT_EQ(g_fake[TRAIT].loads, std::vector<std::string>{"{\"a\":1}"});
        EXPECT_TRUE(g_fake[CLOUD].loads.empty()) << "entries after a bad length must be ignored";
        EXPECT_EQ(g_fake[SCHEDULE].blob, Bytes(64, 0x5A)) << "the plain section is still read";
        expect_each_loaded_or_defaulted();
    }
    {
        SCOPED_TRACE("unknown entry whose size passes the end");
        // 36-byte entry, then a 28-byte header with 28 bytes remaining whose
        // length (20) passes the length check but rounds to 48 bytes.
        Bytes plain;
        // The trait entry takes 28 + 8 bytes, leaving 28 of the 64 for the crafted header.
        add_entry(plain, "trait", "{\"a\":2}");
        ASSERT_EQ(plain.size(), 36u);
        // 64 bytes is four cipher blocks, so build_image adds no padding.
        plain.resize(64, 0);
        memcpy(&plain[36], "unknown", 7);
        put32(&plain[36 + 24], 20);
        put_image(build_image(plain, blobs));
        forget_loads();
        capture_load();
        EXPECT_EQ(g_fake[TRAIT].loads, std::vector<std::string>{"{\"a\":2}"});
        expect_each_loaded_or_defaulted();
    }
    {
        SCOPED_TRACE("zero length, name without NUL, text without NUL");
        Bytes plain;
        // A zero length must give no load for trait.
        add_entry(plain, "trait", "{}", 0);
        // 24 x's with no NUL match no module and must be skipped.
        add_entry(plain, std::string(24, 'x'), "{}");
        // The body holds "abcd"; with len 3 the loader keeps two characters plus the forced NUL,
        // giving "ab".
        add_entry(plain, "cloud", "abcdef", 3);   // the text's last byte is forced to NUL
        add_terminator(plain);
        put_image(build_image(plain, blobs));
        forget_loads();
        capture_load();
        EXPECT_TRUE(g_fake[TRAIT].loads.empty());
        EXPECT_EQ(g_fake[CLOUD].loads, std::vector<std::string>{"ab"});
        expect_each_loaded_or_defaulted();
    }
    {
        SCOPED_TRACE("24-character stored name matches on 23");
        Bytes plain;
        // 24 characters of kLongName without a NUL; the module keeps only 23, so the match must
        // use 23.
        add_entry(plain, std::string(kLongName, 24), "{\"n\":23}");
        add_terminator(plain);
        put_image(build_image(plain, blobs));
        forget_loads();
        capture_load();
        EXPECT_EQ(g_fake[LONGNAME].loads, std::vector<std::string>{"{\"n\":23}"});
    }
}

TEST_F(DsetTest, CraftedPlainSectionsAreBoundsChecked) {
    Bytes plain;
    add_entry(plain, "trait", "{\"p\":1}");
    add_terminator(plain);
    struct Case {
        const char* name;
        std::vector<Blob> blobs;
        int64_t plain_end;   // -1: correct
        bool schedule_loaded;
        const char* log;
    };
    // plain_end values below the real one stop the plain section early, leaving schedule unloaded;
    // the trait text in the sealed section loads in every case.
    const Case cases[] = {
        {"correct", {{"schedule", Bytes(64, 1)}}, -1, true, ""},
        {"plain_end below sealed_len", {{"schedule", Bytes(64, 2)}}, 4, false, ""},
        {"plain_end 0", {{"schedule", Bytes(64, 3)}}, 0, false, ""},
        {"plain_end near 2^32", {{"schedule", Bytes(64, 4)}}, 0xFFFFFFFFll, true, ""},
        {"length above remaining", {{"schedule", Bytes(64, 5), 0x7FFFFFF0}}, -1, false, "ill len:2147483632\n"},
        {"length near 2^32", {{"schedule", Bytes(64, 6), 0xFFFFFFF0ll}}, 0xFFFFFFFFll, false, "ill len:-16\n"},
        {"unknown entry first", {{"other", Bytes(10, 9)}, {"schedule", Bytes(64, 7)}}, -1, true, ""},
        {"text module named in plain", {{"trait", Bytes(8, 9)}, {"schedule", Bytes(64, 8)}}, -1, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put_image(build_image(plain, c.blobs, 0x00020000, c.plain_end));
        forget_loads();
        std::string out = capture_load();
        // Logs must match exactly; a correct image prints nothing.
        EXPECT_EQ(out, c.log);
        EXPECT_EQ(g_test_table[SCHEDULE].loaded, c.schedule_loaded ? 1 : 0);
        EXPECT_EQ(g_fake[TRAIT].loads, std::vector<std::string>{"{\"p\":1}"});
        expect_each_loaded_or_defaulted();
    }
}

TEST_F(DsetTest, RandomFlashNeverCrashesAndEveryModuleEndsDefinedState) {
    // Real names, an empty name, the over-long name and an unknown one.
    const char* const names[] = {"trait", "netif", "cloud", "schedule", "app", "", kLongName, "zz"};
    for (unsigned seed : {1u, 2u, 3u, 7u, 42u, 1234u, 99991u, 0xC0FFEEu}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        // rnd(0) yields 0 instead of taking a remainder by zero.
        auto rnd = [&](uint32_t n) { return n ? (uint32_t)(rng() % n) : 0u; };

        // 1. Random partition.
        Bytes raw(0x10000);
        for (auto& b : raw) b = (uint8_t)rng();
        put_image(raw);
        forget_loads();
        capture_load();
        expect_each_loaded_or_defaulted();

        // 2. Valid header and checksum over random ciphertext.
        Bytes img(0x10000);
        for (auto& b : img) b = (uint8_t)rng();
        // 0..4064 in steps of 16, all within the accepted limit, with a matching checksum over
        // random bytes, so decryption of garbage is reached.
        uint32_t sl = 16 * rnd(255);
        put32(&img[0], 0x6A543B2E);
        // Versions 0x20000..0x20002 all pass the version check.
        put32(&img[4], 0x00020000 + rnd(3));
        put32(&img[8], rng());
        put32(&img[12], sl);
        put32(&img[16], sum(&img[24], sl));
        put_image(img);
        forget_loads();
        capture_load();
        expect_each_loaded_or_defaulted();

        // 3. Sealed entries with real names and random lengths, random plain.
        Bytes plain;
        int entries = 1 + (int)rnd(8);
        for (int e = 0; e < entries; e++) {
            std::string text(rnd(200), 'a' + (char)rnd(26));
            int64_t len = -1;
            // Two in five entries get a crafted length: random below 4096, near 2^32, or zero.
            switch (rnd(5)) {
                case 0: len = rnd(4096); break;
                case 1: len = (int64_t)(0xFFFFFFFFu - rnd(64)); break;
                case 2: len = 0; break;
                default: break;
            }
            add_entry(plain, names[rnd(8)], text, len);
        }
        if (rnd(2)) add_terminator(plain);
        // 4064 is the largest sealed size accepted, so the header still passes.
        if (plain.size() > 4064) plain.resize(4064);
        std::vector<Blob> blobs;
        int nb = (int)rnd(4);
        for (int e = 0; e < nb; e++) {
            Blob b{names[rnd(8)], Bytes(rnd(100), (uint8_t)rng())};
            if (rnd(3) == 0) b.len_override = (int64_t)rng();
            blobs.push_back(b);
        }
        // One image in three gets a random plain_end.
        int64_t pe = rnd(3) == 0 ? (int64_t)rng() : -1;
        put_image(build_image(plain, blobs, 0x00020000, pe));
        forget_loads();
        capture_load();
        expect_each_loaded_or_defaulted();
    }
}

// Both calls must visit all seven rows in table order, including the modules without a data set.
TEST_F(DsetTest, DefaultsAndAfterResetVisitModulesInTableOrder) {
    dset_defaults_all(1);
    dset_after_reset_all();
    std::vector<std::string> want;
    for (int i = 0; i < kFakes; i++) want.push_back(std::to_string(i) + ":defaults:1");
    for (int i = 0; i < kFakes; i++) want.push_back(std::to_string(i) + ":after_reset");
    EXPECT_EQ(g_calls, want);
}

// ---- relay-state cache ------------------------------------------------------------

Bytes record(uint32_t v) {
    // Four-byte big-endian relay-state record, compared against flash with be32.
    Bytes r(4);
    put32(r.data(), v);
    return r;
}

TEST_F(DsetTest, CacheStartsOnBlankFlashAndFillsAt1021Records) {
    uint8_t buf[4] = {0};
    testing::internal::CaptureStdout();
    // On blank flash, reading returns 0 and logs a failure.
    EXPECT_EQ(state_cache_read_last(0, buf, 4), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Read cache fail\n");

    // The first append writes the header (magic, area 0 start 20, area 1 start 4106, both area
    // sizes 4086), then the first record at offset 20.
    ASSERT_EQ(state_cache_append(0, record(1).data(), 4), 1);
    Bytes flash = board_.read(kConfigMtd);
    const uint8_t* h = &flash[kCacheBase];
    EXPECT_EQ(be32(h), 0x43414348u);
    // 20 + 4086 = 4106, so area 1 begins where area 0 ends.
    EXPECT_EQ(be32(h + 4), 20u);
    EXPECT_EQ(be32(h + 8), 4106u);
    EXPECT_EQ(be32(h + 12), 4086u);
    EXPECT_EQ(be32(h + 16), 4086u);
    EXPECT_EQ(be32(h + 20), 1u);

    // 4086 / 4 gives 1021 whole records; a 1022nd would need 4088 bytes.
    for (uint32_t i = 2; i <= 1021; i++) ASSERT_EQ(state_cache_append(0, record(i).data(), 4), 1) << i;
    testing::internal::CaptureStdout();
    EXPECT_EQ(state_cache_append(0, record(1022).data(), 4), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "cache full\n");
    ASSERT_EQ(state_cache_read_last(0, buf, 4), 1);
    EXPECT_EQ(be32(buf), 1021u);

    // Area 1 is separate and still empty.
    EXPECT_EQ(state_cache_read_last(1, buf, 4), 0);
    ASSERT_EQ(state_cache_append(1, record(77).data(), 4), 1);
    flash = board_.read(kConfigMtd);
    // Area 1's first record sits at its start offset, 4106.
    EXPECT_EQ(be32(&flash[kCacheBase + 4106]), 77u);
    ASSERT_EQ(state_cache_read_last(1, buf, 4), 1);
    EXPECT_EQ(be32(buf), 77u);
    ASSERT_EQ(state_cache_read_last(0, buf, 4), 1);
    EXPECT_EQ(be32(buf), 1021u);
}

TEST_F(DsetTest, CacheStartsAfreshAfterImageSave) {
    uint8_t buf[4] = {0};
    for (uint32_t i = 1; i <= 5; i++) ASSERT_EQ(state_cache_append(0, record(i).data(), 4), 1);
    ASSERT_EQ(state_cache_append(1, record(9).data(), 4), 1);
    ASSERT_EQ(dset_save(0), 0);   // erases the partition with the cache
    EXPECT_EQ(state_cache_read_last(0, buf, 4), 0);
    ASSERT_EQ(state_cache_append(0, record(6).data(), 4), 1);
    ASSERT_EQ(state_cache_read_last(0, buf, 4), 1);
    EXPECT_EQ(be32(buf), 6u);
    EXPECT_EQ(state_cache_read_last(1, buf, 4), 0);
    // The new record 6 lands at offset 20 again, the start of area 0.
    EXPECT_EQ(be32(&board_.read(kConfigMtd)[kCacheBase + 20]), 6u);
    // The image itself is intact.
    EXPECT_TRUE(decode(board_.read(kConfigMtd)).valid);
}

TEST_F(DsetTest, CacheAppendAfterRestartWithoutReadKeepsOlderRecords) {
    uint8_t buf[4] = {0};
    for (uint32_t i = 1; i <= 3; i++) ASSERT_EQ(state_cache_append(0, record(i).data(), 4), 1);
    // Simulates a restart: with positions forgotten, the append must find the end by scanning
    // flash rather than start over at offset 20.
    state_cache_forget_positions();
    ASSERT_EQ(state_cache_append(0, record(4).data(), 4), 1);
    ASSERT_EQ(state_cache_read_last(0, buf, 4), 1);
    EXPECT_EQ(be32(buf), 4u);
    Bytes flash = board_.read(kConfigMtd);
    // Records 1 to 4 at offsets 20, 24, 28 and 32.
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(be32(&flash[kCacheBase + 20 + 4 * i]), i + 1);
}

TEST_F(DsetTest, CacheSurvivesRecordsAndErasesCutByPowerFailures) {
    uint8_t buf[4] = {0};
    // Accepts only full 4-byte records holding 0 or 1; a torn record keeps 0xFF tails, e.g. cut 2
    // leaves 00 00 FF FF = 0xFFFF.
    auto relay_ok = [](const uint8_t* r, int n) { return n == 4 && be32(r) <= 1; };
    // 1, 0, then a record of 1 cut after 1, 2 and 3 of its 4 bytes: the
    // relay state read back is the 0 before it; the next append goes after
    // the torn record.
    for (int cut = 1; cut <= 3; cut++) {
        SCOPED_TRACE(cut);
        ASSERT_TRUE(board_.fill(kConfigMtd, 0xFF));
        state_cache_forget_positions();
        ASSERT_EQ(state_cache_append(0, record(1).data(), 4), 1);
        ASSERT_EQ(state_cache_append(0, record(0).data(), 4), 1);
        Bytes torn = record(1);
        // Records at 20 and 24 hold 1 and 0; the torn one goes at 28.
        ASSERT_TRUE(board_.write(kConfigMtd, kCacheBase + 28, torn.data(), (size_t)cut));
        state_cache_forget_positions();
        ASSERT_EQ(state_cache_read_last_valid(0, buf, 4, relay_ok), 1);
        EXPECT_EQ(be32(buf), 0u);
        ASSERT_EQ(state_cache_append(0, record(1).data(), 4), 1);
        // The new record skips the torn slot and lands at 32.
        EXPECT_EQ(be32(&board_.read(kConfigMtd)[kCacheBase + 32]), 1u);
        ASSERT_EQ(state_cache_read_last_valid(0, buf, 4, relay_ok), 1);
        EXPECT_EQ(be32(buf), 1u);
    }
    // Only torn records: nothing to report.
    ASSERT_TRUE(board_.fill(kConfigMtd, 0xFF));
    Bytes torn = record(0);
    // A bare magic word with the rest of the header erased; the only record is cut after 2 bytes.
    ASSERT_TRUE(board_.write(kConfigMtd, kCacheBase, record(STATE_CACHE_MAGIC).data(), 4));
    ASSERT_TRUE(board_.write(kConfigMtd, kCacheBase + 20, torn.data(), 2));
    EXPECT_EQ(state_cache_read_last_valid(0, buf, 4, relay_ok), 0);

    // An erase cut after the cache header: records remain without a header.
    // A fresh header over them would declare them gone while new records
    // are programmed over old ones, so the append is refused (the caller
    // saves the whole image, which erases the partition).
    ASSERT_TRUE(board_.fill(kConfigMtd, 0xFF));
    state_cache_forget_positions();
    ASSERT_EQ(state_cache_append(1, record(1).data(), 4), 1);
    Bytes flash = board_.read(kConfigMtd);
    // Erases the image and the cache header but leaves area 1's record at kCacheBase + 4106.
    std::fill(flash.begin(), flash.begin() + kCacheBase + 20, 0xFF);
    ASSERT_TRUE(board_.write(kConfigMtd, 0, flash.data(), flash.size()));
    state_cache_forget_positions();
    EXPECT_EQ(state_cache_append(1, record(0).data(), 4), 0);
    // The header is still erased: nothing was written.
    EXPECT_EQ(be32(&board_.read(kConfigMtd)[kCacheBase]), 0xFFFFFFFFu);
    // Saving erases the whole partition, after which the cache starts anew.
    ASSERT_EQ(dset_save(0), 0);
    EXPECT_EQ(state_cache_append(1, record(0).data(), 4), 1);
    ASSERT_EQ(state_cache_read_last(1, buf, 4), 1);
    EXPECT_EQ(be32(buf), 0u);
}

TEST_F(DsetTest, CacheRejectsBadArgumentsAndForeignHeaders) {
    uint8_t buf[8] = {0};
    // Only areas 0 and 1 exist.
    EXPECT_EQ(state_cache_append(2, record(1).data(), 4), 0);
    EXPECT_EQ(state_cache_append(-1, record(1).data(), 4), 0);
    EXPECT_EQ(state_cache_append(0, record(1).data(), 0), 0);
    EXPECT_EQ(state_cache_append(0, nullptr, 4), 0);
    // 5000 bytes exceed an area's 4086.
    EXPECT_EQ(state_cache_append(0, buf, 5000), 0);
    EXPECT_EQ(state_cache_read_last(3, buf, 4), 0);

    // A header word that is neither the magic nor erased: nothing is written.
    Bytes junk = record(0x12345678);
    ASSERT_TRUE(board_.write(kConfigMtd, kCacheBase, junk.data(), 4));
    EXPECT_EQ(state_cache_append(0, record(1).data(), 4), 0);
    // Area 0's first record slot stays erased.
    EXPECT_EQ(be32(&board_.read(kConfigMtd)[kCacheBase + 20]), 0xFFFFFFFFu);
}

TEST_F(DsetTest, RandomCacheRegionNeverCrashes) {
    for (unsigned seed : {5u, 6u, 77u, 31337u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        Bytes raw(8192);
        for (auto& b : raw) b = (uint8_t)rng();
        // Odd seeds keep the cache magic in the header so the random area fields get parsed; even
        // seeds exercise a foreign header.
        if (seed % 2) put32(raw.data(), 0x43414348);   // valid magic over random areas
        ASSERT_TRUE(board_.write(kConfigMtd, kCacheBase, raw.data(), raw.size()));
        state_cache_forget_positions();
        uint8_t buf[16];
        // Record sizes 1, 3, 4 and 16 against both areas; the only check is that results stay 0 or
        // 1 and nothing crashes.
        for (int n : {1, 3, 4, 16}) {
            for (int area : {0, 1}) {
                int r = state_cache_read_last(area, buf, n);
                EXPECT_TRUE(r == 0 || r == 1);
                r = state_cache_append(area, buf, n);
                EXPECT_TRUE(r == 0 || r == 1);
            }
        }
    }
}

}  // namespace
