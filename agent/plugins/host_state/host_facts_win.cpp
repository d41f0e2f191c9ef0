/*
 * Reads the machine's id from the registry and its IPv4 addresses from the adapter list; a failure
 * of either gives an empty result.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <vector>

#include <cstdio>
#include <cstring>

#include "host_facts.h"

namespace host_facts {

std::string machine_id() {
  HKEY key = nullptr;
  // KEY_WOW64_64KEY makes a 32-bit process read the 64-bit view too, instead of being redirected
  // to its own.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                    &key) != ERROR_SUCCESS) {
    return {};
  }
  char value[128] = {};
  // A registry string may be stored without its terminator; the byte held back keeps the value
  // terminated.
  DWORD size = sizeof(value) - 1;
  DWORD type = 0;
  const LSTATUS status =
      RegQueryValueExA(key, "MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ) return {};
  value[sizeof(value) - 1] = '\0';
  return value;
}

std::vector<std::string> ipv4_addresses() {
  std::vector<std::string> result;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG status = ERROR_BUFFER_OVERFLOW;
  // On overflow the call puts the size it needs into `size`: if 20000 bytes are needed, the first
  // try fails with 16384 and the second has room. A third covers a list that grew in between.
  for (int attempt = 0; attempt < 3 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    status = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (status != NO_ERROR) return result;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    if (adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK || adapter->OperStatus != IfOperStatusUp) continue;
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      const SOCKADDR* address = unicast->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET) continue;
      sockaddr_in in{};
      std::memcpy(&in, address, sizeof(in));
      // The address is in network order, so b[0] is the first number as written, whatever the
      // host's byte order.
      const unsigned char* b = reinterpret_cast<const unsigned char*>(&in.sin_addr);
      if (b[0] == 127) continue;
      char text[16];
      std::snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
      result.emplace_back(text);
    }
  }
  return result;
}

bool local_time(std::time_t t, std::tm* out) { return localtime_s(out, &t) == 0; }

}  // namespace host_facts
