// Internal controls of the Windows process reader, for tests: the LSA calls
// the logon-session search makes (Wine has no logon sessions, so a test
// serves its own). Set them while no read is running; null restores the
// system's.
#pragma once

#include <windows.h>
#include <ntsecapi.h>

struct os_lsa_api {
  NTSTATUS(NTAPI* enumerate_logon_sessions)(PULONG count, PLUID* list);
  NTSTATUS(NTAPI* get_logon_session_data)(PLUID luid, PSECURITY_LOGON_SESSION_DATA* data);
  NTSTATUS(NTAPI* free_return_buffer)(PVOID buffer);
};

void os_win_set_lsa_api(const os_lsa_api* api);
