#include "runtime_test_os.h"

namespace rt {

std::string request(const char* name, const std::string& bytes) {
  client c(name);
  if (!c.valid() || !c.send(bytes)) return "(no connection)";
  return c.read_reply();
}

}  // namespace rt
