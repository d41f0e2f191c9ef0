// The duplicate window of the pipeline: an event whose key (a CRC over the
// command lines of the new process and its first four ancestors) passed
// less than an hour ago is dropped.
//
// The keys live in the context's events_hash (key -> uptime second of the
// pass), at most redo_hash_size of them, purged of expired keys at most once
// in 30 seconds while full. Worker thread only: no lock.
#pragma once

#include <cstdint>

constexpr uint32_t kRedoWindowSec = 3600;
constexpr uint32_t kRedoPurgeIntervalSec = 30;
constexpr uint32_t kRedoSlotSize = 204;
constexpr uint32_t kRedoSlots = 5;
constexpr uint32_t kRedoKeyTextSize = kRedoSlotSize * kRedoSlots;  // 1020

// 0 pass (the key is remembered), -1 a repeat within the window.
int32_t redo_check(uint32_t key);
// 0 remembered; -1 not remembered because the table is full.
int32_t redo_insert(uint32_t key);
// xhash_walk callback: `arg` points to the current uptime second (uint32_t).
// Deletes the entry when it is older than the window. Always 0.
int32_t redo_expire_cb(const void* key, uint32_t keylen, void* value, void* arg);
// The event key of records 0..4 (the address of record 0 of event_records).
uint32_t redo_event_key(const void* records);
