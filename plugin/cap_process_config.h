// The configuration rules of cap_process, by which the configuration file's
// values become the plug-in's settings: the keys it knows, their ranges and
// defaults, the list sections and which of their entries are taken. Pure (no
// I/O, no log, no state), so the plug-in's loader and any tool beside the
// plug-in (the development host's check-config) judge a file by the same
// rows. Published beside cap_process_api.h: what lies outside the plug-in
// reads these two headers and nothing else of it. Callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace config_rules {

// One size key: read as decimal with strtol's rules.
struct size_rule {
  const char* section;
  const char* key;
  long min;
  long max;
  uint32_t if_missing;
  uint32_t if_out_of_range;
  // Only the powers of two from min to max are taken.
  bool power_of_two;
  // A key added after the first release: a file without it keeps the old
  // behaviour, so leaving it out is no fault, and the loader logs the value
  // (and a value it replaces) whenever a file sets it.
  bool optional;
};

inline constexpr size_rule kSizes[] = {
    {"system", "process_hash_size", 1, 4999, 512, 512, false, false},
    {"system", "md5_hash_size", 1, 4999, 1024, 1024, false, false},
    {"system", "redo_hash_size", 0, 4999, 0, 2048, false, false},
    // Slots of the event ring: the events it holds while the worker is behind.
    {"system", "proc_ring_size", 1024, 65536, 1024, 1024, true, true},
    // Worker-loop iterations after which it rests to the next whole second
    // when they took less than a second; 0: never.
    {"system", "throttle_iterations", 0, 1000000, 500, 500, false, true},
    // 1: a message tells the server of events lost before the pipeline.
    {"upload", "loss_notice", 0, 1, 0, 0, false, true},
};

// Set by the size step whatever the file says.
inline constexpr uint32_t kMd5DbMax = 102400;

// One key whose value is a word of a fixed set, matched without regard to
// the case of ASCII letters; the default is taken when the key is missing
// or holds another word.
struct word_rule {
  const char* section;
  const char* key;
  const char* const* words;  // lower case
  size_t word_count;
  size_t if_missing;
};

inline constexpr const char* kEncodingWords[] = {"ansi", "utf8"};

inline constexpr word_rule kWords[] = {
    {"upload", "text_encoding", kEncodingWords, 2, 0},
};

enum class word_source { given, missing, unknown };

struct word_outcome {
  size_t index;  // into the rule's words
  word_source source;
};

inline bool same_word(const char* text, const char* word) {
  for (; *text != 0 && *word != 0; ++text, ++word) {
    const char c = (*text >= 'A' && *text <= 'Z') ? static_cast<char>(*text - 'A' + 'a') : *text;
    if (c != *word) return false;
  }
  return *text == *word;
}

// `text` is the key's value, null when the key (or the file) is missing.
inline word_outcome evaluate_word(const word_rule& rule, const char* text) {
  if (text == nullptr) return {rule.if_missing, word_source::missing};
  for (size_t i = 0; i < rule.word_count; ++i) {
    if (same_word(text, rule.words[i])) return {i, word_source::given};
  }
  return {rule.if_missing, word_source::unknown};
}

enum class list_form { hash_table, name_list };

// One list section: "cnt" and the keys "<section>_<index>".
struct list_rule {
  const char* section;
  list_form form;
};

inline constexpr list_rule kLists[] = {
    {"black_process", list_form::hash_table},
    {"white_process", list_form::hash_table},
    {"nofilter_process", list_form::name_list},
    {"cmdline_process", list_form::name_list},
};

// "cnt" is capped at this many entries.
inline constexpr long kListMax = 100;
// The entry key is built in a buffer of this size.
inline constexpr size_t kKeySize = 36;

// The longest text an entry of the form takes: hash-table keys are the text
// with its terminator in 32 bytes, name-list entries a 33-byte field.
constexpr size_t max_text(list_form form) { return form == list_form::hash_table ? 31 : 32; }

inline long read_number(const char* text) { return strtol(text, nullptr, 10); }

// out_of_range: outside min to max, or not a power of two where one is asked.
enum class size_source { given, missing, out_of_range };

struct size_outcome {
  uint32_t value;
  size_source source;
};

// `text` is the key's value, null when the key (or the file) is missing.
inline size_outcome evaluate_size(const size_rule& rule, const char* text) {
  if (text == nullptr) return {rule.if_missing, size_source::missing};
  const long value = read_number(text);
  if (value < rule.min || value > rule.max || (rule.power_of_two && (value & (value - 1)) != 0)) {
    return {rule.if_out_of_range, size_source::out_of_range};
  }
  return {static_cast<uint32_t>(value), size_source::given};
}

struct count_outcome {
  long count;   // entries to read; 0 or less reads none
  bool capped;  // the file asked for more than kListMax
};

// `text` is the value of "cnt" (not null: a missing "cnt" leaves the list empty).
inline count_outcome evaluate_count(const char* text) {
  const long n = read_number(text);
  if (n > kListMax) return {kListMax, true};
  return {n, false};
}

// Whether an entry text of `length` characters is taken into a list of the form.
constexpr bool entry_fits(list_form form, size_t length) { return length <= max_text(form); }

// The key of entry `index` of the section, "%s_%d".
inline void entry_key(char (&key)[kKeySize], const char* section, long index) {
  snprintf(key, sizeof key, "%s_%d", section, static_cast<int>(index));
}

constexpr const size_rule* find_size(std::string_view section, std::string_view key) {
  for (const size_rule& rule : kSizes) {
    if (section == rule.section && key == rule.key) return &rule;
  }
  return nullptr;
}

constexpr const word_rule* find_word(std::string_view section, std::string_view key) {
  for (const word_rule& rule : kWords) {
    if (section == rule.section && key == rule.key) return &rule;
  }
  return nullptr;
}

constexpr const list_rule* find_list(std::string_view section) {
  for (const list_rule& rule : kLists) {
    if (section == rule.section) return &rule;
  }
  return nullptr;
}

}  // namespace config_rules
