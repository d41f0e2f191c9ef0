/*
 * Backs the helpers with POSIX calls. The constructor of special_files makes a FIFO and a socket
 * in the caller's directory; the destructor only closes the descriptor, so both names stay on disk
 * until that directory is removed.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "md5_test_os.h"

namespace md5test {

bool set_mtime(const std::string& path, int64_t seconds) {
  struct timespec times[2] = {};
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_sec = static_cast<time_t>(seconds);
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

special_files::special_files(const std::string& dir) {
  paths = {"/dev/zero", "/dev/null", dir};
  std::string fifo = dir + "/fifo";
  if (::mkfifo(fifo.c_str(), 0600) == 0) paths.push_back(fifo);
  std::string sock = dir + "/sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The strict comparison leaves room for the terminating NUL, which the copy takes along.
  if (fd >= 0 && sock.size() < sizeof(addr.sun_path)) {
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) paths.push_back(sock);
    // Kept even when bind fails, so that the destructor still closes it.
    handles_.push_back(fd);
  }
}

special_files::~special_files() {
  for (intptr_t fd : handles_) ::close(static_cast<int>(fd));
}

std::string non_ascii_name() { return "d\xc3\xa9j\xc3\xa0-\xc3\xbcn\xc3\xaf"; }

bool narrow_path_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::vector<std::string> relative_spellings(const std::string& /*cwd*/, const std::string& rel) {
  // The last spelling resolves only where the current directory has a "files" subdirectory.
  return {rel, "./" + rel, "files/../" + rel};
}

}  // namespace md5test
