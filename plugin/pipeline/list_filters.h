// The configured list matches of the pipeline: black and white lists of
// image base names, the vip list (exempt from the duplicate window when
// started without arguments) and the command-line list.
//
// The lists are context fields written once at start-up and read here
// without a lock; the matches run on the worker thread (the redo filter
// calls vip_list_match). Matches are exact and case-sensitive on the base
// name; the command-line list matches anywhere in the command line.
#pragma once

#include <cstdint>

#include "cap_process_api.h"

// A path without a base name (empty: the process was not read) is on no
// list.
//
// -1 when the base name of `path` is black-listed, or for a null path; else 0.
int32_t black_list_match(const char* path);
// 0 when the base name is white-listed or the white list is empty; else -1.
int32_t white_list_match(const char* path);
// -1 when the record's image is on the vip list and its command line has no
// argument, or for a null record; else 0.
int32_t vip_list_match(const process_info* record);
// -1 when the command line holds a space followed by more text, or is null.
int32_t cmdline_position_check(const char* cmdline);
