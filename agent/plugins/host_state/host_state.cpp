// The host-state stand-in: get_log_ctm_header_util fills the sender header
// of a message. The host's id and addresses are read once, at the first
// call, and kept for the life of the process (the header's text pointers
// point into them); seq_id counts from 1 per run across all threads.
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "host_facts.h"
#include "plugins/host_state_utils.h"

namespace {

struct host_identity {
  std::string uuid;
  std::string ip;
  std::string ip_list;
};

std::once_flag identity_once;
host_identity* identity = nullptr;  // made once, never released
std::atomic<uint64_t> next_seq{1};

host_identity* identity_get() {
  std::call_once(identity_once, [] {
    auto* made = new (std::nothrow) host_identity;
    if (made == nullptr) return;
    made->uuid = host_facts::machine_id();
    const auto addresses = host_facts::ipv4_addresses();
    if (!addresses.empty()) made->ip = addresses.front();
    for (const auto& address : addresses) {
      if (!made->ip_list.empty()) made->ip_list += ',';
      made->ip_list += address;
    }
    identity = made;
  });
  return identity;
}

}  // namespace

KIV_EXTERN_C int32_t get_log_ctm_header_util(log_ctm_header* header) {
  if (header == nullptr) return -1;
  try {
    const host_identity* id = identity_get();
    if (id == nullptr) return -1;

    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    if (!host_facts::local_time(seconds, &local)) return -1;
    if (std::strftime(header->time, sizeof(header->time), "%Y-%m-%d %H:%M:%S", &local) == 0) return -1;
    header->timestamp = static_cast<uint64_t>(ms);
    header->host_uuid = id->uuid.c_str();
    header->host_ip = id->ip.c_str();
    header->ip_list = id->ip_list.c_str();
    header->seq_id = next_seq.fetch_add(1);
    return 0;
  } catch (...) {
    return -1;
  }
}
