// Relay-state cache: a small log in region 3 (NVRAM_CACHE) with two areas of
// fixed-size records, so that a relay switch writes a few bytes instead of
// rewriting the configuration image.  Called with the configuration lock held.
#pragma once
#include <stdint.h>

static const uint32_t STATE_CACHE_MAGIC = 0x43414348;   // "CACH"
static const uint32_t STATE_CACHE_HEADER = 20;
static const uint32_t STATE_CACHE_AREA_SIZE = 4086;     // (8192 - 20) / 2
static const uint32_t STATE_CACHE_AREA0 = 20;
static const uint32_t STATE_CACHE_AREA1 = 20 + 4086;

// Copies the last record of the area into `buffer` and returns 1, or returns
// 0 when the area is empty or the cache has no header ("Read cache fail").
// Also sets the area's write position just after that record.
int state_cache_read_last(int area, void* buffer, int record_length);

// As state_cache_read_last, but returns the last record that `valid`
// accepts: a record cut short by a power failure (partly programmed, so
// neither a value nor erased flash) is passed over for the one before it.
typedef bool (*StateRecordCheck)(const uint8_t* record, int record_length);
int state_cache_read_last_valid(int area, void* buffer, int record_length, StateRecordCheck valid);

// Appends a record to the area.  Returns 1 when written, 0 when not (no
// usable header, "cache full", bad arguments).  A cache without a header is
// started afresh (both areas empty) when the region is erased flash; one
// that still holds records is refused (the caller saves the whole image,
// which erases the partition).
int state_cache_append(int area, const void* record, int record_length);

// Tests: forget both write positions, as after a restart.  The next append
// to an area that was not read first finds the area's end by itself.
void state_cache_forget_positions();
