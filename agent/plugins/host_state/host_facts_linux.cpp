/*
 * Reads the machine's id from a text file and its IPv4 addresses from the interface list; a failed
 * read gives an empty result, not an error.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fstream>

#include <cstdio>
#include <cstring>

#include "host_facts.h"

namespace host_facts {

std::string machine_id() {
  std::ifstream file("/etc/machine-id");
  std::string id;
  if (!file || !std::getline(file, id)) return {};
  while (!id.empty() && (id.back() == '\r' || id.back() == ' ')) id.pop_back();
  return id;
}

std::vector<std::string> ipv4_addresses() {
  std::vector<std::string> result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr, so this test must come before the
    // family is read. An interface with two IPv4 addresses has two entries and gives two results.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if ((it->ifa_flags & IFF_LOOPBACK) != 0 || (it->ifa_flags & IFF_UP) == 0) continue;
    sockaddr_in address{};
    std::memcpy(&address, it->ifa_addr, sizeof(address));
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) != nullptr) result.emplace_back(text);
  }
  freeifaddrs(list);
  return result;
}

bool local_time(std::time_t t, std::tm* out) { return localtime_r(&t, out) != nullptr; }

}  // namespace host_facts
