// Application types on Linux, where every text of a record is valid UTF-8.
#include <string>

#include "services_fixture.h"

namespace services_test {
namespace {

using AppTypeUtf8Test = ServicesTest;

// A type another plug-in gives with bytes that are not UTF-8 is stored as
// the reader stores the other texts (each such byte becomes U+FFFD), on the
// process and on its parent read from the system, and never grows past its
// field: the event message that carries it stays valid UTF-8.
TEST_F(AppTypeUtf8Test, ATypeThatIsNotUtf8IsStoredAsValidUtf8) {
  const std::string bad127(127, '\xff');
  std::string replaced42;
  for (int i = 0; i < 42; ++i) replaced42 += "\xEF\xBF\xBD";  // 126 bytes: a 43rd would not fit
  struct Case {
    const char* what;
    std::string type;
    std::string stored;
  } cases[] = {
      {"valid multi-byte text kept", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"stray byte", "web\xFF", "web\xEF\xBF\xBD"},
      {"cut sequence at the end", "app\xE2\x82", "app\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate and overlong forms", "\xED\xA0\x80\xC0\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"127 bad bytes cut at a whole character", bad127, replaced42},
  };
  int32_t pid = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t parent = pid + 1000;
    add_process(parent, 1);
    table_insert(pid, parent);
    ASSERT_EQ(_add_app_type(pid, c.type.c_str(), static_cast<uint32_t>(c.type.size())), 0);
    process_node* node = table_node(pid);
    ASSERT_NE(node, nullptr);
    ASSERT_NE(node->app_type, nullptr);
    EXPECT_EQ(std::string(node->app_type), c.stored);
    process_node* parent_node = table_node(parent);
    ASSERT_NE(parent_node, nullptr);
    ASSERT_NE(parent_node->app_type, nullptr);
    EXPECT_EQ(std::string(parent_node->app_type), c.stored);
    ++pid;
  }
}

}  // namespace
}  // namespace services_test
