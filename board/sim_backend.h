// Pieces of the simulated board backend shared by its files (inside plugd
// only; plugsim and the tests use sim_board.h).
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>

#include "board/board.h"

// Board directory of the running backend ("" before init).
const char* sim_backend_dir();
// Absolute board path -> path in the board directory ("" when it would leave it).
const char* sim_map_path(const char* path, char* buf, size_t cap);

// sim_flash.cpp
int sim_mtd_open(const char* dev, int flags);
int sim_mtd_info(int fd, BoardMtdInfo* info);
int sim_mtd_unlock(int fd, uint32_t start, uint32_t len);
int sim_mtd_erase(int fd, uint32_t start, uint32_t len);
ssize_t sim_mtd_write(int fd, const void* data, size_t len);

// sim_clock.cpp: clock_start is "epoch", "host" or seconds.
void sim_clock_start(const char* clock_start, unsigned time_speed);
int sim_gettime(struct timeval* tv);
int sim_settime(const struct timeval* tv);

// sim_power.cpp, inside plugd: 1 when the power goes during this operation
// (idx: partition index, op: SIM_FLASH_ERASE or SIM_FLASH_WRITE, len: its
// bytes), with the bytes done before the cut in *at; the plan is used up.
int sim_power_cut_due(int idx, int op, uint32_t len, uint32_t* at);
// Writes the report and kills the process at once; does not return.
[[noreturn]] void sim_power_fail(int idx, int op, uint32_t offset, uint32_t len, uint32_t at);
