// The configuration file "@/../config/cap_process_conf.ini", read once at
// start-up on the worker thread; the sizes and lists it sets are only read
// afterwards, without a lock.
#pragma once

#include <cstdint>

#include "core/context.h"
#include "kivbase.h"

int32_t initialize_config(process_context* context);
void load_hash_sizes(process_context* context, ini_handle_t* handle);
// The keys that take a word ([upload] text_encoding), applied where they
// act; a missing file (null handle) gives every default.
void load_word_keys(ini_handle_t* handle);
int32_t load_hash_list(xhash_t* hash_table, ini_handle_t* handle, const char* name_pre);
int32_t load_name_list(struct link* head, ini_handle_t* handle, const char* name_pre);
