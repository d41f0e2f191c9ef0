// What only the named-pipe endpoint has: its DACL admits the current user
// and SYSTEM, nobody else.
#include <windows.h>
#include <aclapi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc_handler.h"
#include "kivipc.h"
#include "runtime_env.h"

namespace {

int32_t answer(void* request, void* message, uint32_t sequence) {
  return kiv_ipc_response(request, message, sequence, 0, "recv_succ", 9);
}

ipc_handler_ops g_ops = {handle_kiv_status_change_default, answer, nullptr, nullptr};

std::vector<BYTE> current_user_sid() {
  HANDLE token = nullptr;
  std::vector<BYTE> out;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
  DWORD need = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &need);
  std::vector<BYTE> buf(need);
  if (GetTokenInformation(token, TokenUser, buf.data(), need, &need)) {
    PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
    out.assign(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
  }
  CloseHandle(token);
  return out;
}

TEST(PipeEndpoint, DaclAdmitsOnlyTheUserAndSystem) {
  ASSERT_EQ(reg_ipc_handler("rt_dacl", &g_ops), 0);
  const std::string full = rt::ipc_scope() + ".rt_dacl";
  std::wstring name = L"\\\\.\\pipe\\";
  for (char ch : full) name += static_cast<wchar_t>(ch);
  HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr) << "a null DACL would admit everyone";

  std::vector<BYTE> user = current_user_sid();
  ASSERT_FALSE(user.empty());
  BYTE system_sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof system_sid;
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &size));

  bool has_user = false;
  bool has_system = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    const auto* header = static_cast<ACE_HEADER*>(ace);
    ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE) << "ace " << i;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (EqualSid(sid, user.data())) {
      has_user = true;
    } else if (EqualSid(sid, system_sid)) {
      has_system = true;
    } else {
      ADD_FAILURE() << "an entry for another account, ace " << i;
    }
  }
  EXPECT_TRUE(has_user);
  EXPECT_TRUE(has_system);
  LocalFree(sd);
  CloseHandle(h);
}

}  // namespace
