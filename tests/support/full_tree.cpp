/*
 * Builds a process chain whose expected fields follow from the pid, and compares with them what
 * the pipeline and the tree queries made of it. The constructor fills the reader through add,
 * which also records the expected path and MD5; the other expectations come from the helpers that
 * made the input. run_event takes one process through the ring, after which a test passes an
 * upload to message_wrong or calls query_wrong for query results. Both checks climb with parent_of
 * and collect mismatches in one string, returning early when a part is missing or the node count
 * is off.
 */
#include "full_tree.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <memory>

#include "cap_process_api.h"
#include "fake_host.h"
#include "intake/consumer.h"
#include "intake/etw_subscription.h"
#include "pipeline/upload_testing.h"
#include "reference_md5.h"

namespace kivtest {

namespace {

// Shared by the whole tree. The session must not be 0, for which the fake reader refuses the logon
// lookup; the logon id and type differ, so a message that swaps them is noticed.
constexpr uint32_t kSession = 7;
constexpr uint32_t kLoginId = 70;
constexpr uint32_t kLoginType = 2;

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// The marker keeps an absent key apart from an empty string: a process without an image file is
// expected to have the MD5 "", and a message lacking process_md5 must not pass for that.
std::string text_of(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  return cJSON_IsString(item) ? item->valuestring : "<missing " + std::string(key) + ">";
}
// -1 can mark a missing number because no pid or logon value expected here is negative.
int number_of(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  return cJSON_IsNumber(item) ? item->valueint : -1;
}

std::string cmdline(int32_t pid) { return "proc" + std::to_string(pid) + " --run"; }
// The chain runs from 700 to 716, whose parent is 1, and 800 joins it at 701. An event of 700 ends
// at 715, so 716 lies just beyond the sixteen records but can still be read as the last one's
// parent.
int32_t parent_of(int32_t pid) {
  if (pid == FullTree::kSecondChild) return FullTree::kFirstChild + 1;
  return pid == FullTree::kFirstChild + FullTree::kTree ? 1 : pid + 1;
}

}  // namespace

FullTree::FullTree() {
  for (int32_t pid = kFirstChild; pid <= kFirstChild + kTree; ++pid) add(pid, parent_of(pid));
  add(kSecondChild, parent_of(kSecondChild));
}

// The loaders are process-wide state, which would otherwise outlive this object into the next
// test.
FullTree::~FullTree() { upload_loaders_reset_for_test(); }

void FullTree::capture_uploads() {
  FakeHost host;
  host.time = "2026-12-24 04:00:00";
  use_fake_host(host);
}

std::vector<std::string>& FullTree::uploads() { return fake_host().texts; }

namespace {

// The new processes, the parent and the last ancestor have image files;
// the others' images are gone (no MD5), which spares the walks hashing
// dozens of files for every step (slow under Wine) and takes the path of
// an image that cannot be hashed as well.
bool has_image(int32_t pid) {
  // These are 700, 701, 800 and 715. Both new processes share their ancestors from 701 on, so 715
  // is the last record of either event.
  return pid == FullTree::kFirstChild || pid == FullTree::kFirstChild + 1 || pid == FullTree::kSecondChild ||
         pid == FullTree::kFirstChild + FullTree::kTree - 1;
}

}  // namespace

void FullTree::add(int32_t pid, int32_t ppid) {
  const std::string rel = "img/p" + std::to_string(pid);
  const std::string content = "image of " + std::to_string(pid);
  if (has_image(pid)) dir_.write_file(rel, content);
  const std::string path = dir_.path(rel);
  paths_[pid] = path;
  // Computed from the content in memory rather than from the file; "" is the expectation where no
  // file was written.
  md5s_[pid] = has_image(pid) ? reference_md5(content) : "";
  reader.add(FakeProcess{pid, ppid, path, cmdline(pid), "user" + std::to_string(pid), "/cwd" + std::to_string(pid),
                         kSession, kLoginId, kLoginType});
}

void FullTree::run_event(int32_t pid) {
  const std::string image = "p" + std::to_string(pid);
  const std::string cmd = cmdline(pid);
  // Widening character by character is correct only while cmdline() gives plain ASCII. The record
  // merely points into image and wide, so both must live until the consume below has returned.
  const std::u16string wide(cmd.begin(), cmd.end());
  etw_record record{};
  record.pid = static_cast<uint32_t>(pid);
  record.ppid = static_cast<uint32_t>(parent_of(pid));
  record.session_id = kSession;
  record.image_name = image.c_str();
  record.command_line = reinterpret_cast<const uint16_t*>(wide.c_str());
  // The ring is consumed only after the callback reports 0; with any other result the event goes
  // no further here.
  if (etw_proc_callback(nullptr, &record) == 0) proc_ring_consume();
}

std::string FullTree::message_wrong(const std::string& uploaded, int32_t pid) const {
  json_ptr outer(cJSON_Parse(uploaded.c_str()), cJSON_Delete);
  if (!outer) return "the upload is no JSON";
  // The message is JSON text held in a string of the outer object, hence the second parse. If the
  // key is absent, the marker from text_of does not parse and is reported here.
  json_ptr inner(cJSON_Parse(text_of(outer.get(), "message").c_str()), cJSON_Delete);
  if (!inner) return "the message is no JSON";
  // Index 0 is the process, 1 its parent and 2 to 15 the further ancestors: for 800 that gives
  // 800, 701, 702 and so on to 715.
  std::vector<int32_t> tree{pid};
  while (tree.size() < static_cast<size_t>(kTree)) tree.push_back(parent_of(tree.back()));
  std::string wrong;
  auto expect = [&](const std::string& got, const std::string& want, const std::string& what) {
    if (got != want) wrong += what + " is '" + got + "', not '" + want + "'; ";
  };
  auto expect_number = [&](int got, int want, const std::string& what) {
    if (got != want) wrong += what + " is " + std::to_string(got) + ", not " + std::to_string(want) + "; ";
  };
  const cJSON* m = inner.get();
  expect_number(number_of(m, "process_id"), pid, "process_id");
  expect(text_of(m, "process_path"), paths_.at(pid), "process_path");
  expect(text_of(m, "process_md5"), md5s_.at(pid), "process_md5");
  expect(text_of(m, "process_cmd_line"), cmdline(pid), "process_cmd_line");
  expect(text_of(m, "process_user_name"), "user" + std::to_string(pid), "process_user_name");
  expect(text_of(m, "current_dir"), "/cwd" + std::to_string(pid), "current_dir");
  expect_number(number_of(m, "logon_id"), static_cast<int>(kLoginId), "logon_id");
  expect_number(number_of(m, "logon_type"), static_cast<int>(kLoginType), "logon_type");
  expect_number(number_of(m, "parent_pid"), tree[1], "parent_pid");
  expect(text_of(m, "parent_ppath"), paths_.at(tree[1]), "parent_ppath");
  expect(text_of(m, "parent_pmd5"), md5s_.at(tree[1]), "parent_pmd5");
  expect(text_of(m, "parent_pcmd_line"), cmdline(tree[1]), "parent_pcmd_line");
  const cJSON* nodes = cJSON_GetObjectItemCaseSensitive(m, "proc_trees");
  // The process and its parent have fields of their own, which leaves 16 - 2 = 14 nodes. Another
  // count returns at once, with the mismatches found so far, because the loop below indexes 14
  // nodes.
  if (cJSON_GetArraySize(nodes) != kTree - 2) {
    return wrong + "proc_trees has " + std::to_string(cJSON_GetArraySize(nodes)) + " nodes";
  }
  for (int i = 2; i < kTree; ++i) {
    // Node 0 is tree[2], pid 702, and node 13 is tree[15], pid 715.
    const cJSON* node = cJSON_GetArrayItem(nodes, i - 2);
    const std::string at = "node " + std::to_string(i) + " ";
    expect_number(number_of(node, "process_id"), tree[i], at + "process_id");
    expect(text_of(node, "process_path"), paths_.at(tree[i]), at + "process_path");
    expect(text_of(node, "process_md5"), md5s_.at(tree[i]), at + "process_md5");
    expect(text_of(node, "process_cmd_line"), cmdline(tree[i]), at + "process_cmd_line");
  }
  return wrong;
}

std::string FullTree::query_wrong(int32_t pid, bool ppids) const {
  std::string wrong;
  int32_t expected = pid;
  for (int i = 0; i < kTree; ++i, expected = parent_of(expected)) {
    const process_info* info = _pick_process_info(i);
    const std::string at = "result " + std::to_string(i) + " ";
    if (info == nullptr) return wrong + at + "missing";
    if (info->pid != expected) wrong += at + "pid " + std::to_string(info->pid) + "; ";
    // Without ppids only a 0 is excused; any other wrong parent is still reported.
    if (info->ppid != parent_of(expected) && (ppids || info->ppid != 0)) wrong += at + "ppid " + std::to_string(info->ppid) + "; ";
    if (paths_.at(expected) != info->path) wrong += at + "path '" + info->path + "'; ";
    if (md5s_.at(expected) != info->md5) wrong += at + "md5 '" + info->md5 + "'; ";
    if (cmdline(expected) != info->cmdline) wrong += at + "cmdline '" + info->cmdline + "'; ";
  }
  // Indexes 0 to 15 hold the results, so index 16 must give null.
  if (_pick_process_info(kTree) != nullptr) wrong += "more than " + std::to_string(kTree) + " results";
  return wrong;
}

}  // namespace kivtest
