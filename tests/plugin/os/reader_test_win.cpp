// What only the Windows process primitives do: texts in either encoding
// setting, no handle left open, and the logon-session search through a
// table of LSA calls served by the test. The contract both OSes keep is in
// reader_contract_test.cpp.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "os/os.h"
#include "os/reader_win.h"
#include "process/system_read.h"
#include "reader_child.h"
#include "test_support.h"

namespace {

using kivtest::LogCapture;
using reader_contract::Child;
using reader_contract::read_child;
using reader_contract::TempDir;

// The tests run the real Windows reader on child processes started for them and compare its
// answers with the same text converted directly by the Windows API. The text encoding and the LSA
// call table are shared settings: Encoding puts the first back and the teardown of LogonSearch the
// second, so later tests start from the defaults. A logon-session test first loads FakeLsa with
// reset, then searches through os_real_reader, and at the end reads the static counters to see how
// many calls were made and whether the buffers came back.
std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The length -1 makes the call convert the terminating null too, so buffer is a complete C string
// whenever n is above 0. Text needing more than 4096 bytes fails and gives an empty string.
std::string ansi(const std::wstring& text) {
  char buffer[4096];
  int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, buffer, sizeof(buffer), nullptr, nullptr);
  return n > 0 ? std::string(buffer) : std::string();
}

// A process's current directory can carry a trailing backslash that the path given at its start
// lacks. The bound of 3 leaves a drive root alone: "C:\dir\" becomes "C:\dir", but "C:\" stays.
std::string trim_slash(std::string s) {
  while (s.size() > 3 && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return s;
}

// The first call only measures and the second fills. Passing the length instead of -1 keeps the
// terminating null out of both, so the result's size is exactly the bytes of the text.
std::string utf8(const std::wstring& text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The encoding setting for one test, put back to the default after it.
class Encoding {
 public:
  explicit Encoding(text_encoding e) { os_set_text_encoding(e); }
  // As a destructor this also runs when a failed ASSERT leaves the test early.
  ~Encoding() { os_set_text_encoding(text_encoding::ansi); }
};

// Command line, directory and the event reader's directory in the ANSI code
// page (what it lacks becomes its default character) or in UTF-8, whole.
TEST(WinReader, NonAsciiTextsInEitherEncoding) {
  TempDir base;
  // Code page 1252, for one, has the accented Latin letters but not the Japanese ones, so one name
  // can exercise both kept and replaced characters. widen turns each byte into one wchar_t, which
  // is right for an ASCII base path only.
  const std::wstring dir = widen(base.path()) + L"\\\u00fcn\u00ef_\u65e5\u672c\u8a9e";
  ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr)) << GetLastError();
  const std::wstring image = dir + L"\\h\u00fc\u65e5.exe";
  // The child program runs from a copy with a non-ASCII name, so that the image path is put to the
  // test as well as the arguments and the directory.
  ASSERT_TRUE(CopyFileW(widen(reader_contract::child_program()).c_str(), image.c_str(), FALSE)) << GetLastError();
  // The last argument lies outside the basic plane: a surrogate pair in UTF-16 and four bytes in
  // UTF-8.
  const std::wstring cmd = L"\"" + image + L"\" \u65e5\u672c\u8a9e \u00fcn\u00ef \U0001F600";
  for (text_encoding e : {text_encoding::ansi, text_encoding::utf8}) {
    Encoding setting(e);
    auto encode = [&](const std::wstring& t) { return e == text_encoding::utf8 ? utf8(t) : ansi(t); };
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into its command line buffer, so it gets a copy and cmd stays
    // intact for the comparison and the next round.
    std::wstring line = cmd;
    ASSERT_TRUE(CreateProcessW(image.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, dir.c_str(), &si, &pi));
    CloseHandle(pi.hThread);
    process_info record{};
    EXPECT_EQ(read_child(static_cast<int32_t>(pi.dwProcessId), &record), 0);
    // The directory is read from the running process, so this has to come before TerminateProcess.
    char* copy = os_current_dir_dup(pi.dwProcessId);
    // The child is ended before the texts are compared, so a failed ASSERT further down leaves no
    // process running and no image file in use.
    TerminateProcess(pi.hProcess, 0);
    WaitForSingleObject(pi.hProcess, 5000);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(std::string(record.cmdline), encode(cmd));
    EXPECT_EQ(trim_slash(record.cur_path), encode(dir));
    // Windows file names ignore case, so the reported path may differ from the given one in case
    // alone.
    EXPECT_EQ(_stricmp(record.path, encode(image).c_str()), 0) << record.path;
    ASSERT_NE(copy, nullptr);
    // Compared without trim_slash: both ways of reading the directory must agree to the last byte.
    EXPECT_EQ(std::string(copy), record.cur_path);
    free(copy);
    if (e == text_encoding::utf8) {
      // The bytes are spelled out here so that the expectation does not rest on the helper utf8
      // alone.
      EXPECT_NE(std::string(record.cmdline).find("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xc3\xbcn\xc3\xaf \xf0\x9f\x98\x80"),
                std::string::npos);
    }
  }
  // The system may take a moment to let go of the ended image.
  for (int i = 0; i < 50 && !DeleteFileW(image.c_str()); ++i) Sleep(100);
  // RemoveDirectoryW takes empty directories only, so the image has to be gone first.
  RemoveDirectoryW(dir.c_str());
}

// In UTF-8 the field's 1023 bytes end at a whole character.
TEST(WinReader, Utf8CommandLineIsCutAtAWholeCharacter) {
  Encoding setting(text_encoding::utf8);
  TempDir dir;
  // Each of these characters takes three bytes in UTF-8, so the arguments alone are 1500 bytes and
  // overrun the field however long the prefix is.
  const std::wstring args(500, L'\u65e5');
  const std::wstring cmd = widen(reader_contract::command_prefix()) + L" " + args;
  Child child(dir.path(), {}, utf8(args));
  process_info record{};
  LogCapture log;
  ASSERT_EQ(read_child(child.pid(), &record), 0);
  const std::string full = utf8(cmd);
  const std::string kept = record.cmdline;
  // Leaving out a split three-byte character costs at most two bytes, so 1021 to 1023 remain. With
  // a prefix of 100 bytes, 923 are left, which hold 307 characters or 921 bytes, and 1021 are
  // kept.
  EXPECT_GT(kept.size(), 1020u);
  EXPECT_LE(kept.size(), 1023u);
  EXPECT_EQ(full.compare(0, kept.size(), kept), 0);
  // Continuation bytes in UTF-8 have the form 10xxxxxx, which the mask reduces to 0x80.
  EXPECT_NE(static_cast<unsigned char>(full[kept.size()]) & 0xC0, 0x80);  // the next byte starts a character
  // The message gives the size really kept, which can be below the limit of 1023.
  EXPECT_TRUE(log.contains("command line of pid " + std::to_string(child.pid()) + " cut to " +
                           std::to_string(kept.size()) + " bytes"));
}

// A failed system call is logged with its name, the pid and the error code,
// by every primitive that opens the process.
TEST(WinReader, FailedOpenIsLoggedWithThePidAndTheErrorCode) {
  const int32_t pid = reader_contract::ended_pid();
  ASSERT_GT(pid, 0);
  const uint32_t upid = static_cast<uint32_t>(pid);
  const process_reader* os = os_real_reader();
  char field[1025];
  // Each fails function returns true when its primitive reports failure in its own way, either -1
  // or the status unreadable. The lambdas capture locals by reference and must not outlive this
  // test.
  const struct {
    const char* primitive;
    std::function<bool()> fails;
  } cases[] = {
      {"parent", [&] { uint32_t ppid = 0; return os->get_process_parentid(upid, &ppid) == -1; }},
      {"image path", [&] { return os->image_path(upid, field, sizeof(field)) == -1; }},
      {"command line", [&] { return os->command_line(upid, field, 1024).status == os_text_status::unreadable; }},
      {"user", [&] { return os->user_name(upid, field, sizeof(field)) == -1; }},
      {"current directory", [&] { return os->current_dir(upid, field, 1024).status == os_text_status::unreadable; }},
  };
  for (const auto& c : cases) {
    // A new capture for each primitive, so a message logged by an earlier one cannot satisfy the
    // check.
    LogCapture log;
    EXPECT_TRUE(c.fails()) << c.primitive;
    // No process has the pid any more: ERROR_INVALID_PARAMETER.
    EXPECT_TRUE(log.contains_at(3, "cap_process_impl_windows",
                                "OpenProcess fail, pid " + std::to_string(pid) + ", error 87"))
        << c.primitive;
  }
}

// The value the next handle gets: the lowest free slot, so any handle left
// open in between moves it up.
uintptr_t next_handle_value() {
  HANDLE probe = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // After this only the number is used; the handle itself is no longer valid.
  CloseHandle(probe);
  return reinterpret_cast<uintptr_t>(probe);
}

TEST(WinReader, NoHandleIsLeftOpen) {
  TempDir dir;
  Child child(dir.path(), {"x"}, "x");
  process_info record{};
  // Shows that the child can be read at all; otherwise the rounds below would exercise nothing but
  // failures.
  ASSERT_EQ(read_child(child.pid(), &record), 0);
  int32_t gone = -1;
  {
    Child ended(dir.path(), {}, "");
    // The pid is copied out because it is needed after ended is destroyed.
    gone = ended.pid();
  }
  const process_reader* r = os_real_reader();
  auto read_all = [&] {
    // The running child takes the primitives through their success paths and the ended one through
    // their failure paths, where a forgotten close is easy to miss. Return values are ignored,
    // since only the handles count here.
    for (int32_t pid : {child.pid(), gone}) {
      process_info info{};
      system_read_process(r, pid, &info);
      uint32_t ppid = 0;
      r->get_process_parentid(static_cast<uint32_t>(pid), &ppid);
      char buffer[1024];
      r->image_path(static_cast<uint32_t>(pid), buffer, sizeof(buffer));
      r->user_name(static_cast<uint32_t>(pid), buffer, sizeof(buffer));
      // free accepts null, so a directory that could not be read needs no check.
      free(os_current_dir_dup(static_cast<uint32_t>(pid)));
    }
  };
  read_all();  // first use may load libraries that keep handles of their own
  uintptr_t before = next_handle_value();
  read_all();
  EXPECT_EQ(next_handle_value(), before);
}

// LSA calls served from a table; every buffer handed out must come back.
struct FakeLsa {
  // One row of the table. With readable false, get_data fails for the row instead of handing out a
  // buffer.
  struct Session {
    ULONG session;
    DWORD logon_low;
    ULONG logon_type;
    bool readable;
  };
  static std::vector<Session> sessions;
  // outstanding goes up for each buffer handed out and down for each one freed, so 0 after a
  // search means that the list and all session data were given back.
  static int enumerations, data_reads, frees, outstanding;
  static NTSTATUS enumerate_failure;

  static NTSTATUS NTAPI enumerate(PULONG count, PLUID* list) {
    ++enumerations;
    // NTSTATUS failures are negative. Nothing is handed out on this path, so outstanding stays as
    // it was.
    if (enumerate_failure < 0) return enumerate_failure;
    *count = static_cast<ULONG>(sessions.size());
    // calloc may return null for zero elements; the extra one gives a real buffer to free even
    // when the table is empty.
    LUID* luids = static_cast<LUID*>(std::calloc(sessions.size() + 1, sizeof(LUID)));
    // The LUID carries the row's index, by which get_data finds the row. It differs from
    // logon_low, so a search that returned the enumerated LUID instead of the LogonId in the data
    // would be noticed.
    for (size_t i = 0; i < sessions.size(); ++i) luids[i].LowPart = static_cast<DWORD>(i);
    *list = luids;
    ++outstanding;
    return 0;
  }
  static NTSTATUS NTAPI get_data(PLUID luid, PSECURITY_LOGON_SESSION_DATA* data) {
    ++data_reads;
    const Session& s = sessions.at(luid->LowPart);
    // The read has already been counted, so data_reads includes failed ones.
    if (!s.readable) return static_cast<NTSTATUS>(0xC0000022L);
    auto* d = static_cast<SECURITY_LOGON_SESSION_DATA*>(std::calloc(1, sizeof(SECURITY_LOGON_SESSION_DATA)));
    d->Session = s.session;
    d->LogonId.LowPart = s.logon_low;
    d->LogonType = s.logon_type;
    *data = d;
    ++outstanding;
    return 0;
  }
  static NTSTATUS NTAPI free_buffer(PVOID buffer) {
    ++frees;
    --outstanding;
    // Both kinds of buffer come from calloc, so one function can release either.
    std::free(buffer);
    return 0;
  }
  // The members are static and keep their values from one test to the next, so each test calls
  // this before its search.
  static void reset(std::vector<Session> s) {
    sessions = std::move(s);
    enumerations = data_reads = frees = outstanding = 0;
    enumerate_failure = 0;
  }
};
std::vector<FakeLsa::Session> FakeLsa::sessions;
int FakeLsa::enumerations, FakeLsa::data_reads, FakeLsa::frees, FakeLsa::outstanding;
NTSTATUS FakeLsa::enumerate_failure;

class LogonSearch : public ::testing::Test {
 protected:
  void SetUp() override { os_win_set_lsa_api(&api); }
  // Takes the pointer to api away before the fixture that holds it is destroyed.
  void TearDown() override { os_win_set_lsa_api(nullptr); }
  static int32_t search(uint32_t session, uint32_t* id, uint32_t* type) {
    return os_real_reader()->get_logon_session_info(session, id, type);
  }
  os_lsa_api api{FakeLsa::enumerate, FakeLsa::get_data, FakeLsa::free_buffer};
};

TEST_F(LogonSearch, FirstMatchInEnumerationOrderWins) {
  FakeLsa::reset({{0, 100, 5, true}, {2, 201, 2, true}, {2, 202, 10, true}, {3, 300, 2, true}});
  uint32_t id = 0, type = 0;
  EXPECT_EQ(search(2, &id, &type), 0);
  EXPECT_EQ(id, 201u);
  EXPECT_EQ(type, 2u);
  // Row 0 belongs to session 0 and is passed over, row 1 matches and ends the search, so the
  // second row of session 2 is not read.
  EXPECT_EQ(FakeLsa::data_reads, 2);
  EXPECT_EQ(FakeLsa::outstanding, 0);
}

TEST_F(LogonSearch, NoMatchUnreadableSessionAndFailedEnumerationLeaveOutputs) {
  struct Case {
    const char* name;
    std::vector<FakeLsa::Session> sessions;
    NTSTATUS enumerate_failure;
    uint32_t session;
    int data_reads;
  };
  // In the second case row 0 is read and row 1 fails, which makes two reads; row 2 would match but
  // is not reached.
  const Case cases[] = {
      {"no match", {{1, 10, 2, true}, {3, 30, 2, true}}, 0, 2, 2},
      {"unreadable session stops the search", {{1, 10, 2, true}, {2, 20, 2, false}, {2, 21, 2, true}}, 0, 2, 2},
      {"enumeration fails", {{2, 20, 2, true}}, static_cast<NTSTATUS>(0xC0000001L), 2, 0},
      {"no sessions", {}, 0, 2, 0},
  };
  for (const Case& c : cases) {
    FakeLsa::reset(c.sessions);
    // This has to follow reset, which clears the failure.
    FakeLsa::enumerate_failure = c.enumerate_failure;
    // Values that no row holds, so any write to the outputs shows.
    uint32_t id = 77, type = 88;
    EXPECT_EQ(search(c.session, &id, &type), -1) << c.name;
    EXPECT_EQ(id, 77u) << c.name;
    EXPECT_EQ(type, 88u) << c.name;
    EXPECT_EQ(FakeLsa::data_reads, c.data_reads) << c.name;
    EXPECT_EQ(FakeLsa::outstanding, 0) << c.name;
  }
}

TEST_F(LogonSearch, SessionZeroDoesNotEnumerate) {
  // The table does hold a row for session 0, so the -1 comes from the session number and not from
  // a missing match.
  FakeLsa::reset({{0, 100, 5, true}});
  uint32_t id = 77, type = 88;
  EXPECT_EQ(search(0, &id, &type), -1);
  EXPECT_EQ(FakeLsa::enumerations, 0);
  EXPECT_EQ(id, 77u);
}

TEST(WinReaderSystem, RealLogonSearchFindsNoSessionHere) {
  uint32_t id = 77, type = 88;
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  // Session 0 is turned away without a search, so 1 is asked for in its place. Without the
  // LogonSearch fixture the call uses the default LSA functions.
  EXPECT_EQ(os_real_reader()->get_logon_session_info(session != 0 ? session : 1, &id, &type), -1);
  EXPECT_EQ(id, 77u);
  EXPECT_EQ(type, 88u);
}

}  // namespace
