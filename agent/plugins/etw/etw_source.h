// The ETW stand-in's inside: an OS-specific source of new processes feeds
// one queue; one delivery thread takes records out of it and calls the
// registered callback, one call at a time. The queue decouples the source
// (which must keep up with the system) from the callback (which may be
// slow). The queue and the callback are guarded by the queue's mutex; the
// source thread only pushes, the delivery thread only pops.
//
// A source that keeps up may instead offer a record (offer): it is then
// handed to the callback on the source's own thread when nothing waits in
// the queue and no call runs, so that a lone new process costs no wake-up
// of another thread; otherwise it is queued behind the others. Either way
// the records reach the callback in the order they came, one at a time.
#pragma once

#include <cstdint>
#include <string>

namespace etw {

inline constexpr const char* kSource = "mur_etw";

struct proc_record {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  uint32_t session_id = 0;
  std::string image_name;     // the image's file name, narrow (valid UTF-8 on Linux)
  std::u16string command_line;
};

// Hands a record to the delivery thread (any thread may call it).
void push(proc_record&& record);

// Calls the callback with `record` on this thread when nothing is queued
// and no call runs, else pushes it. The one source thread calls it.
void offer(proc_record&& record);

// Starts the OS source on its own thread(s); true once it runs.
bool source_start();

// The code point of the well-formed UTF-8 sequence at text[i] and its
// length in *bytes; U+FFFD over one byte where none starts.
uint32_t next_utf8(const std::string& text, size_t i, size_t* bytes);

// UTF-8 (or any byte text: invalid bytes become U+FFFD) to UTF-16.
std::u16string widen_utf8(const std::string& text);

}  // namespace etw
