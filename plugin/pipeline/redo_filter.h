// The duplicate window of the pipeline: an event whose key passed less than
// an hour ago is dropped. The key is the SHA-256 of the image paths, MD5s
// and whole command lines of the new process and its first four ancestors,
// each field length-prefixed, so two events share a key only when those
// fifteen texts are the same (repeats are the same chain started again,
// whatever the pids), and no chosen argument can make one event pass for
// another. An event whose own image path is empty (its image could not be
// read) is never taken for a repeat, nor remembered.
//
// The keys live in the context's events_hash (key -> uptime second of the
// pass), at most redo_hash_size of them, purged of expired keys at most once
// in 30 seconds while full. Worker thread only: no lock.
#pragma once

#include <array>
#include <cstdint>

constexpr uint32_t kRedoWindowSec = 3600;
constexpr uint32_t kRedoPurgeIntervalSec = 30;
constexpr uint32_t kRedoKeyRecords = 5;  // records 0..4 of the event
constexpr uint32_t kRedoKeySize = 32;    // a SHA-256

using redo_key = std::array<uint8_t, kRedoKeySize>;

// 0 pass (the key is remembered), -1 a repeat within the window.
int32_t redo_check(const redo_key& key);
// 0 remembered; -1 not remembered because the table is full.
int32_t redo_insert(const redo_key& key);
// xhash_walk callback: `arg` points to the current uptime second (uint32_t).
// Deletes the entry when it is older than the window. Always 0.
int32_t redo_expire_cb(const void* key, uint32_t keylen, void* value, void* arg);
// The event key of records 0..4 (the address of record 0 of event_records)
// into *key. 0, or -1 when the digest failed (logged, limited).
int32_t redo_event_key(const void* records, redo_key* key);
