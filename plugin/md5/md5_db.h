// The MD5 database: the SQLite file "@/../var/data/md5_db.db" that keeps,
// across restarts, the MD5 of every hashed executable with its file times.
//
// REQUIRES: md5_mutex held for md5_db_search and md5_db_insert (and the
// repairs they start); MD5_db_create runs at start-up before lookups.
#pragma once

#include <atomic>
#include <cstdint>

struct sqlite3;

extern std::atomic<int32_t> md5_raw_num;

int32_t MD5_db_create(sqlite3** slot, bool handle_errors);
int32_t md5_db_check_error(sqlite3** slot, int32_t code);
void md5_db_destroy(sqlite3** slot);
int32_t md5_db_search(const char* path, uint32_t length, char* md5, int32_t size, uint32_t* mtime,
                      uint32_t* ctime);
void md5_db_insert(const char* path, uint32_t length, const char* md5, int32_t size, uint32_t mtime,
                   uint32_t ctime);
