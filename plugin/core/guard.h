// The plug-in's edge: the agent and the other plug-ins call it through a C
// ABI and cannot take an exception, yet the C++ library throws when memory
// runs out (std::bad_alloc from a std::string or a container) or when a
// system call under it fails (std::system_error, a std::filesystem error).
// The plug-in's own code throws nothing.
//
// Every export, every callback handed to the agent's libraries and the
// worker thread's entry run their body through guarded(); so do the OS
// seam's functions that build texts in the library's containers, so that a
// read cut short is a read that failed and no caller's frame unwinds with
// its records half made. Only RAII state may be live where a throw can
// start: scoped locks and the containers themselves give back what they
// hold.
//
// What a guard catches is logged at level 0, "<entry>: out of memory" or
// "<entry>: <the exception's what()>", limited for each place (each call
// site has a lambda type of its own, so a limiter of its own), and the
// place's failure result is returned. Any thread.
//
// Only std::exception is caught: a thread's cancellation unwinds through a
// guard as through any other frame.
#pragma once

#include <exception>
#include <new>
#include <type_traits>

#include "core/log.h"

// fn(), or `failure` when fn threw.
template <typename Fn>
std::invoke_result_t<Fn&> guarded(const char* entry, std::invoke_result_t<Fn&> failure, Fn&& fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    CP_LOG_LIMITED(LOG_ERROR, SRC_CAP_PROCESS, "%s: out of memory", entry);
  } catch (const std::exception& e) {
    CP_LOG_LIMITED(LOG_ERROR, SRC_CAP_PROCESS, "%s: %s", entry, e.what());
  }
  return failure;
}

// For a body without a result: true when fn returned, false when it threw.
template <typename Fn>
bool guarded_call(const char* entry, Fn&& fn) {
  return guarded(entry, false, [&fn] {
    fn();
    return true;
  });
}
