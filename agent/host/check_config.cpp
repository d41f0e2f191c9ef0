// check-config. The values come from the base library's INI reader, as the
// plug-in gets them; a scan of the lines only finds where each key stands
// and what the reader passes over, with the reader's syntax (blanks trimmed,
// ';' and '#' comments, the last duplicate wins).
#include "check_config.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "cap_process_config.h"
#include "host_os.h"
#include "kivbase.h"

namespace check_config {
namespace {

using config_rules::list_form;

// The largest file the plug-in's INI reader takes.
constexpr uintmax_t kMaxFileBytes = uintmax_t{1} << 20;

// Returns a view into s, not a copy, so the text behind s must outlive the result. A string of
// blanks only gives an empty view; for " a b " the first kept index is 1 and the last 3, so 3
// characters are taken.
std::string_view trim(std::string_view s) {
  const char* blanks = " \t\r\n\f\v";
  const size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// Where the reader finds what, line by line.
struct scan {
  // section -> first line naming it
  std::map<std::string, int> sections;
  // (section, key) -> every line setting it, in file order
  std::map<std::pair<std::string, std::string>, std::vector<int>> keys;
  std::vector<std::pair<int, std::string>> skipped;  // line, why
};

// ini_file_load reads no file larger than this: the scan, made only after
// it took the file, never reads more, whatever replaced the file meanwhile.
constexpr uint32_t kScanMax = 1u << 20;

// Cuts the text into lines and files each one as a section, a key or a skipped line; values are
// not kept, since they come from the reader. Line numbers start at 1 and count blank and comment
// lines too, so they match an editor's. When the read fails the scan is empty, and later lookups
// then find no line.
scan scan_file(const std::string& path) {
  scan s;
  std::string text;
  if (host_os::read_file_from(path.c_str(), 0, kScanMax, text) < 0) return s;
  std::string section;
  int number = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // A last line without a newline ends at the end of the text; at then becomes size + 1, which
    // ends the loop.
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + at, nl - at);
    at = nl + 1;
    ++number;
    // The UTF-8 byte order mark is not one of the blanks trim removes. Left in place, it would
    // hide a '[' or a comment sign at the start of the first line.
    if (number == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    line = trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      if (close == std::string_view::npos) {
        // section stays as it was, so keys after a broken header are filed under the section
        // before it.
        s.skipped.emplace_back(number, "unterminated section name: skipped by the reader");
        continue;
      }
      // The first ']' ends the name and the rest of the line is ignored. In "[ab]" close is 3, so
      // the 2 characters from index 1 on are taken.
      section = std::string(trim(line.substr(1, close - 1)));
      // emplace keeps the first line when a section is opened again; its later keys still join the
      // same section name.
      s.sections.emplace(section, number);
      continue;
    }
    // Only the first '=' splits the line: "a=b=c" sets key "a".
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      s.skipped.emplace_back(number, "neither a section, a key nor a comment: skipped by the reader");
      continue;
    }
    const std::string_view key = trim(line.substr(0, eq));
    if (key.empty()) {
      s.skipped.emplace_back(number, "no key before '=': skipped by the reader");
      continue;
    }
    // Appending in file order is what lets front() mean the first setting and back() the one that
    // wins. Keys ahead of any header are filed under the empty section name.
    s.keys[{section, std::string(key)}].push_back(number);
  }
  return s;
}

// The index of an entry key "<section>_<n>" as "%d" writes it, or -1.
long entry_index(const std::string& section, const std::string& key) {
  // Asks for the section name, an underscore and at least one more character. With section
  // "black_process", the key "black_process_12" leaves the digits "12" and gives 12.
  if (key.size() <= section.size() + 1 || key.compare(0, section.size(), section) != 0 || key[section.size()] != '_') {
    return -1;
  }
  const std::string digits = key.substr(section.size() + 1);
  // Nine digits at most keep the number within a 32-bit long. A leading zero is refused because
  // "%d" never writes one: "_07" is not the key of entry 7, while "_0" alone is entry 0.
  if (digits.size() > 9 || (digits.size() > 1 && digits[0] == '0')) return -1;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
  }
  return strtol(digits.c_str(), nullptr, 10);
}

class report {
 public:
  report(const std::string& path, FILE* out) : path_(path), out_(out) {}

  void evaluate() {
    // The plug-in's own reader decides whether the file is read at all (a
    // regular file of at most 1 MiB, opened without blocking); only a file
    // it took is scanned for lines.
    ini_handle_t* handle = ini_file_load(path_.c_str());
    const uint32_t error = handle == nullptr ? kiv_last_error() : 0;
    std::string refused;
    if (handle != nullptr) {
      scan_ = scan_file(path_);
    } else if (refused = refusal(error); refused.empty()) {
      problem(0, "cannot read the file: the plug-in uses every default and loads no list");
    } else {
      problem(0, "not read: " + refused +
                     ": the plug-in reads only a regular file of at most 1 MiB that it may open, so it uses every "
                     "default and loads no list");
    }
    for (const auto& [line, why] : scan_.skipped) problem(line, why);
    unknown_names();
    duplicates();
    sizes(handle, effective_);
    words(handle, effective_);
    for (const config_rules::list_rule& rule : config_rules::kLists) list(handle, rule, effective_);
    ini_file_free(handle);
  }

  // The entries a list holds, in the order the filters see them.
  const std::vector<std::string>& taken(const char* section) { return taken_[section]; }

  int run() {
    evaluate();
    fprintf(out_, "%s\n", path_.c_str());

    // In the order of the file; what has no line (a missing key) last.
    std::stable_sort(said_.begin(), said_.end(), [](const auto& a, const auto& b) {
      // Messages without a line carry 0, which would sort first; INT32_MAX moves them to the end,
      // so 7, 0, 3 prints as 3, 7, then the one without a line. The stable sort keeps messages
      // about the same line in the order they were found.
      return (a.first == 0 ? INT32_MAX : a.first) < (b.first == 0 ? INT32_MAX : b.first);
    });
    for (const auto& [line, text] : said_) {
      if (line > 0) {
        fprintf(out_, "line %d: %s\n", line, text.c_str());
      } else {
        fprintf(out_, "%s\n", text.c_str());
      }
    }
    fputs("effective:\n", out_);
    for (const std::string& line : effective_) fprintf(out_, "  %s\n", line.c_str());
    // Only problems decide the result; notes are printed but still allow a return of 0.
    if (problems_ == 0) {
      fputs("ok: the plug-in takes every value and every entry as written\n", out_);
      return 0;
    }
    fprintf(out_, "%u problem%s: the plug-in replaces, leaves out or never reads what is listed above\n", problems_,
            problems_ == 1 ? "" : "s");
    return 1;
  }

 private:
  // The line that counts for a key (the last one), 0 when it is not there.
  int line_of(const std::string& section, const std::string& key) const {
    const auto found = scan_.keys.find({section, key});
    return found == scan_.keys.end() ? 0 : found->second.back();
  }

  // Why the plug-in's reader refused the file, in words: what stands at the
  // path, or what the OS said of the open; empty when nothing is there.
  std::string refusal(uint32_t error) const {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path path(std::u8string(path_.begin(), path_.end()));
    const fs::file_type type = fs::status(path, ec).type();
    if (type == fs::file_type::none) return "it cannot be reached: " + ec.message();
    switch (type) {
      case fs::file_type::directory:
        return "it is a directory";
      case fs::file_type::fifo:
        return "it is a FIFO";
      case fs::file_type::block:
      case fs::file_type::character:
        return "it is a device";
      case fs::file_type::socket:
        return "it is a socket";
      case fs::file_type::regular: {
        const uintmax_t size = fs::file_size(path, ec);
        if (!ec && size > kMaxFileBytes) {
          return "it is larger than 1 MiB (" + std::to_string(size) + " bytes)";
        }
        break;
      }
      case fs::file_type::not_found:
        return std::string();
      default:
        return "it is not a regular file";
    }
    return "it cannot be opened: " + std::system_category().message(static_cast<int>(error));
  }

  // Unlike note(), this raises the count that makes run() return 1.
  void problem(int line, const std::string& text) {
    ++problems_;
    say(line, text);
  }

  void note(int line, const std::string& text) { say(line, "note: " + text); }

  void say(int line, const std::string& text) { said_.emplace_back(line, text); }

  // Reports each unknown section once, at its first header, and each unknown key once, at its
  // first setting, however often it is repeated.
  void unknown_names() {
    for (const auto& [section, line] : scan_.sections) {
      if (!section_known(section)) {
        problem(line, "[" + section + "]: unknown section, never read");
      }
    }
    for (const auto& [name, lines] : scan_.keys) {
      const auto& [section, key] = name;
      bool known = false;
      if (config_rules::find_size(section, key) != nullptr || config_rules::find_word(section, key) != nullptr) {
        known = true;
      } else if (config_rules::find_list(section) != nullptr) {
        // Any well-formed index passes here, even one past cnt; list() reports the entries that
        // are not reached.
        known = key == "cnt" || entry_index(section, key) >= 0;
      } else if (!section_known(section) && scan_.sections.count(section) != 0) {
        // The count test tells a section with a header, reported above, from the empty name of
        // keys that stand before any header. Those fall through and get their own message.
        continue;  // the whole section is reported
      }
      if (known) continue;
      if (section.empty()) {
        problem(lines.front(), key + ": outside any section, never read");
      } else {
        problem(lines.front(), "[" + section + "] " + key + ": unknown key, never read");
      }
    }
  }

  // A section is known as soon as one rule in any of the three tables names it, so a new rule
  // needs no change here.
  static bool section_known(const std::string& section) {
    if (config_rules::find_list(section) != nullptr) return true;
    for (const config_rules::size_rule& rule : config_rules::kSizes) {
      if (section == rule.section) return true;
    }
    for (const config_rules::word_rule& rule : config_rules::kWords) {
      if (section == rule.section) return true;
    }
    return false;
  }

  void words(ini_handle_t* handle, std::vector<std::string>& effective) {
    for (const config_rules::word_rule& rule : config_rules::kWords) {
      const char* text = ini_file_get(handle, rule.section, rule.key);
      const config_rules::word_outcome got = config_rules::evaluate_word(rule, text);
      const std::string name = std::string("[") + rule.section + "] " + rule.key;
      // The index is used whatever the source: for a missing or unknown word it selects the
      // default, which is why those cases print the same value with "(default)".
      const std::string value = rule.words[got.index];
      switch (got.source) {
        case config_rules::word_source::missing:
          // Optional: its default is the behaviour of a file without it.
          effective.push_back(name + " = " + value + " (default)");
          break;
        case config_rules::word_source::unknown: {
          std::string choices;
          for (size_t i = 0; i < rule.word_count; ++i) choices += (i == 0 ? "" : " or ") + std::string(rule.words[i]);
          problem(line_of(rule.section, rule.key),
                  name + " = " + text + ": not " + choices + ": the plug-in uses " + value);
          effective.push_back(name + " = " + value + " (default)");
          break;
        }
        case config_rules::word_source::given:
          effective.push_back(name + " = " + value);
          break;
      }
    }
  }

  void duplicates() {
    for (const auto& [name, lines] : scan_.keys) {
      for (size_t i = 0; i + 1 < lines.size(); ++i) {
        problem(lines[i], "[" + name.first + "] " + name.second + ": set again on line " +
                              std::to_string(lines.back()) + ", which wins: this value is left out");
      }
    }
  }

  void sizes(ini_handle_t* handle, std::vector<std::string>& effective) {
    for (const config_rules::size_rule& rule : config_rules::kSizes) {
      const char* text = ini_file_get(handle, rule.section, rule.key);
      const config_rules::size_outcome got = config_rules::evaluate_size(rule, text);
      const std::string name = std::string("[") + rule.section + "] " + rule.key;
      const int line = line_of(rule.section, rule.key);
      const std::string value = std::to_string(got.value);
      switch (got.source) {
        case config_rules::size_source::missing:
          // An optional key's default is the behaviour of a file without it.
          if (handle != nullptr && !rule.optional) problem(0, name + ": missing: the plug-in uses " + value);
          effective.push_back(name + " = " + value + " (default)");
          break;
        case config_rules::size_source::out_of_range:
          problem(line, name + " = " + text + ": read as " + std::to_string(config_rules::read_number(text)) +
                            (rule.power_of_two ? ", not a power of two from " : ", outside ") +
                            std::to_string(rule.min) + " to " + std::to_string(rule.max) + ": the plug-in uses " +
                            value);
          effective.push_back(name + " = " + value + " (default)");
          break;
        case config_rules::size_source::given:
          // A value that is accepted but is not purely a number, such as "64k", gets a note
          // showing what it was read as.
          if (!plain_number(text)) note(line, name + " = " + text + ": read as " + value);
          effective.push_back(name + " = " + value);
          break;
      }
    }
    effective.push_back("md5_db_max = " + std::to_string(config_rules::kMd5DbMax) + " (fixed)");
  }

  // True when strtol uses the whole text. For "64k" it stops at the 'k', and for an empty text it
  // does not move at all; both give false. text must not be null.
  static bool plain_number(const char* text) {
    char* end = nullptr;
    strtol(text, &end, 10);
    return end != text && *end == '\0';
  }

  void list(ini_handle_t* handle, const config_rules::list_rule& rule, std::vector<std::string>& effective) {
    const std::string section = rule.section;
    // The entry keys in the file, by index.
    std::map<long, std::string> present;
    for (const auto& [name, lines] : scan_.keys) {
      if (name.first != section) continue;
      const long index = entry_index(section, name.second);
      if (index >= 0) present.emplace(index, name.second);
    }
    std::vector<std::string> taken;
    long read_up_to = 0;  // entries below this index were read
    std::string why_not = "cnt missing";  // of the entries from read_up_to on
    const char* cnt = ini_file_get(handle, rule.section, "cnt");
    if (cnt == nullptr) {
      if (handle != nullptr) {
        problem(line_of(section, "cnt") > 0 ? line_of(section, "cnt") : section_line(section),
                "[" + section + "] cnt: missing: the list stays empty");
      }
    } else {
      const config_rules::count_outcome count = config_rules::evaluate_count(cnt);
      const int cnt_line = line_of(section, "cnt");
      why_not = "beyond cnt = " + std::string(cnt);
      if (count.capped) {
        problem(cnt_line, "[" + section + "] cnt = " + cnt + ": more than " + std::to_string(config_rules::kListMax) +
                              ": only the first " + std::to_string(config_rules::kListMax) + " entries are read");
      } else if (!plain_number(cnt)) {
        note(cnt_line, "[" + section + "] cnt = " + cnt + ": read as " + std::to_string(count.count));
      }
      for (long i = 0; i < count.count; ++i) {
        char key[config_rules::kKeySize];
        config_rules::entry_key(key, rule.section, i);
        const char* text = ini_file_get(handle, rule.section, key);
        if (text == nullptr) {
          problem(cnt_line, "[" + section + "] " + key + ": missing (cnt = " + cnt +
                                "): the list stops here; no later entry is read");
          read_up_to = i;
          why_not = std::string("after the missing ") + key;
          break;
        }
        read_up_to = i + 1;
        entry(rule, key, text, taken);
      }
    }
    // Past a cnt above the limit, what is left out is left out for the limit.
    const bool past_limit = cnt != nullptr && config_rules::evaluate_count(cnt).capped && read_up_to == config_rules::kListMax;
    const std::string limit = "beyond the " + std::to_string(config_rules::kListMax) + "-entry limit";
    // One line for each run of entries of consecutive indexes.
    for (auto it = present.lower_bound(read_up_to); it != present.end();) {
      auto last = it;
      while (std::next(last) != present.end() && std::next(last)->first == last->first + 1) ++last;
      const std::string& why = past_limit ? limit : why_not;
      const int first_line = line_of(section, it->second);
      if (last == it) {
        problem(first_line, "[" + section + "] " + it->second + ": " + why + ": left out");
      } else {
        problem(first_line, "[" + section + "] " + it->second + " to " + last->second + " (" +
                                std::to_string(last->first - it->first + 1) + " entries, lines " +
                                std::to_string(first_line) + " to " + std::to_string(line_of(section, last->second)) +
                                "): " + why + ": left out");
      }
      it = std::next(last);
    }
    show_list(rule, taken, effective);
  }

  int section_line(const std::string& section) const {
    const auto found = scan_.sections.find(section);
    return found == scan_.sections.end() ? 0 : found->second;
  }

  // Adds text to taken unless it is too long or already held in a hash table. An empty entry is a
  // problem but is still added, so the list shown includes it.
  void entry(const config_rules::list_rule& rule, const char* key, const char* text, std::vector<std::string>& taken) {
    const std::string name = std::string("[") + rule.section + "] " + key;
    const int line = line_of(rule.section, key);
    const size_t length = strlen(text);
    if (!config_rules::entry_fits(rule.form, length)) {
      problem(line, name + ": " + std::to_string(length) + " characters, longer than " +
                        std::to_string(config_rules::max_text(rule.form)) + ": left out");
      return;
    }
    if (length == 0) {
      // An empty text occurs in every command line; no image name is empty.
      if (std::string_view(rule.section) == "cmdline_process") {
        problem(line, name + ": empty: it occurs in every command line, so every event is stopped");
      } else {
        problem(line, name + ": empty: it matches no process");
      }
    }
    // Only the hash table form drops repeats; in other forms a repeated entry stays in the list
    // twice.
    if (rule.form == list_form::hash_table && std::find(taken.begin(), taken.end(), text) != taken.end()) {
      note(line, name + " = " + text + ": already in the list, held once");
      return;
    }
    taken.emplace_back(text);
  }

  // taken comes by value, so reversing it leaves the caller's list alone. For a name list, entries
  // a, b, c are stored and shown as c, b, a.
  void show_list(const config_rules::list_rule& rule, std::vector<std::string> taken,
                 std::vector<std::string>& effective) {
    // A name list takes each entry at its front.
    if (rule.form == list_form::name_list) std::reverse(taken.begin(), taken.end());
    taken_[rule.section] = taken;
    std::string line = std::string("[") + rule.section + "] " + std::to_string(taken.size()) +
                       (taken.size() == 1 ? " entry" : " entries");
    for (size_t i = 0; i < taken.size(); ++i) line += (i == 0 ? ": \"" : ", \"") + taken[i] + "\"";
    effective.push_back(line);
  }

  std::string path_;
  // Not owned and never closed here. It may be null as long as only evaluate() is called, since
  // run() alone prints.
  FILE* out_;
  scan scan_;
  unsigned problems_ = 0;
  std::vector<std::pair<int, std::string>> said_;  // line (0: none), text
  std::vector<std::string> effective_;
  std::map<std::string, std::vector<std::string>, std::less<>> taken_;
};

}  // namespace

int run(const std::string& path, FILE* out) { return report(path, out).run(); }

// Gives the lists without printing; the messages are dropped with the report. The names must be
// spelled as in the rules: taken() returns an empty list for a name that no rule filled. The three
// results fill the returned value by position, so their order matters.
lists effective_lists(const std::string& path) {
  report r(path, nullptr);
  r.evaluate();
  return {r.taken("black_process"), r.taken("white_process"), r.taken("cmdline_process")};
}

}  // namespace check_config
