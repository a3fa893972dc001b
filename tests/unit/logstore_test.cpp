// Log store: entry format, quote replacement, the 99-character cut and the
// wrap at the end of the 4096-byte area.
#include <gtest/gtest.h>

#include <ctype.h>
#include <string.h>

#include <string>

#include "app/logstore.h"

namespace {

const size_t STAMP = 16;   // "[YYYYMMDDhhmmss]"

// The entry written by one log_store call, read back from the area.
std::string last_entry(size_t from) {
    size_t to = log_write_position();
    return std::string(log_area() + from, to - from);
}

bool is_stamp(const std::string& s) {
    if (s.size() < STAMP || s[0] != '[' || s[STAMP - 1] != ']') return false;
    for (size_t i = 1; i < STAMP - 1; i++) {
        if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

class LogStoreTest : public ::testing::Test {
protected:
    void SetUp() override { log_init(); }
};

TEST_F(LogStoreTest, EntryIsStampedWithQuotesBlankedAndCutAt99) {
    size_t at = log_write_position();
    log_store("FSM: %s: transition %d => %d \n", "cloud", 1, 2);
    std::string e = last_entry(at);
    ASSERT_TRUE(is_stamp(e)) << e;
    EXPECT_EQ("FSM: cloud: transition 1 => 2 \n", e.substr(STAMP));

    at = log_write_position();
    log_store("say \"hi\"%s", "\"");
    EXPECT_EQ("say  hi  ", last_entry(at).substr(STAMP));

    at = log_write_position();
    std::string long_text(150, 'x');
    log_store("%s", long_text.c_str());
    e = last_entry(at);
    EXPECT_EQ(static_cast<size_t>(LOG_ENTRY_MAX), e.size());
    EXPECT_EQ(std::string(LOG_ENTRY_MAX - STAMP, 'x'), e.substr(STAMP));
}

TEST_F(LogStoreTest, WrapsToTheStartCuttingTheEntryThatCrossesTheEnd) {
    ASSERT_EQ(0u, log_write_position());
    // 40-character entries: 102 fill 4080 bytes, the 103rd crosses the end.
    const std::string body(40 - STAMP, 'a');
    for (int i = 0; i < 102; i++) log_store("%s", body.c_str());
    ASSERT_EQ(4080u, log_write_position());
    log_store("%s", std::string(40 - STAMP, 'b').c_str());
    EXPECT_EQ(0u, log_write_position());
    std::string tail(log_area() + 4080, 16);
    EXPECT_TRUE(is_stamp(tail)) << tail;   // the first 16 characters kept

    // The next entry starts again at offset 0, over the oldest ones.
    log_store("%s", std::string(40 - STAMP, 'c').c_str());
    EXPECT_EQ(40u, log_write_position());
    EXPECT_EQ(std::string(40 - STAMP, 'c'), std::string(log_area() + STAMP, 40 - STAMP));
    EXPECT_EQ(std::string(40 - STAMP, 'a'), std::string(log_area() + 40 + STAMP, 40 - STAMP));

    // An entry that ends exactly at the end of the area wraps at once.
    log_init();
    for (int i = 0; i < 102; i++) log_store("%s", body.c_str());
    log_store("%s", std::string(16 - STAMP, 'd').c_str());   // 16 bytes: 4080 + 16
    EXPECT_EQ(0u, log_write_position());
}

}  // namespace
