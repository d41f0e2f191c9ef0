// SHA-256 of the OS seam, against the published test vectors.
#include <gtest/gtest.h>

#include <string>

#include "os/digest.h"

namespace {

std::string hex_of(const uint8_t* bytes, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    hex += kHex[bytes[i] >> 4];
    hex += kHex[bytes[i] & 0x0F];
  }
  return hex;
}

TEST(Digest, Sha256GivesTheStandardDigests) {
  struct {
    std::string data;
    const char* want;
  } const cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    uint8_t out[kSha256Size] = {};
    const char* what = "";
    ASSERT_EQ(os_sha256(c.data.data(), c.data.size(), out, &what), 0) << what;
    EXPECT_EQ(hex_of(out, sizeof(out)), c.want) << c.data.size() << " bytes";
  }
  // No bytes may come without a buffer.
  uint8_t out[kSha256Size] = {};
  const char* what = "";
  EXPECT_EQ(os_sha256(nullptr, 0, out, &what), 0);
  EXPECT_EQ(hex_of(out, sizeof(out)), cases[0].want);
}

TEST(Digest, BytesWithoutABufferAreRefusedWithTheCallsName) {
  uint8_t out[kSha256Size] = {};
  const char* what = nullptr;
  EXPECT_NE(os_sha256(nullptr, 1, out, &what), 0);
  ASSERT_NE(what, nullptr);
  EXPECT_STRNE(what, "");
}

}  // namespace
