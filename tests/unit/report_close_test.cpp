// The report file when the system refuses a write, its write-back or its close, as a
// network share does (NFS and SMB write the data back at the close, and a full quota or a
// lost server shows only there). This executable defines write(), fdatasync() and close()
// itself, ahead of the C library's: for a descriptor of a file inside the test's folder they
// answer the fault the test sets (close() after really closing); every other descriptor goes
// to the system as usual.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/router.h"
#include "shell/headless.h"

namespace fs = std::filesystem;

namespace {

// The folder whose files meet the faults, and the faults; 0 is none.
char g_folder[PATH_MAX];
std::atomic<int> g_close_errno{0};
std::atomic<int> g_sync_errno{0};
std::atomic<int> g_write_errno{0};
std::atomic<int> g_closes_in_folder{0};

// Whether `fd` names a file inside g_folder. Only calls that are safe anywhere close() is.
bool in_folder(int fd) {
  if (g_folder[0] == '\0') return false;
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  const size_t len = strlen(g_folder);
  return strncmp(target, g_folder, len) == 0 && target[len] == '/';
}

}  // namespace

extern "C" int close(int fd) {
  const bool ours = in_folder(fd);
  const long closed = syscall(SYS_close, fd);
  if (closed != 0 || !ours) return static_cast<int>(closed);
  ++g_closes_in_folder;
  if (const int e = g_close_errno.load()) {
    errno = e;
    return -1;
  }
  return 0;
}

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  if (in_folder(fd))
    if (const int e = g_write_errno.load()) {
      errno = e;
      return -1;
    }
  return syscall(SYS_write, fd, data, size);
}

extern "C" int fdatasync(int fd) {
  if (in_folder(fd))
    if (const int e = g_sync_errno.load()) {
      errno = e;
      return -1;
    }
  return static_cast<int>(syscall(SYS_fdatasync, fd));
}

namespace {

// Descriptors of this process that name a file inside the folder.
int open_in_folder() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  const int own = dirfd(dir);
  while (const dirent* e = readdir(dir)) {
    const int fd = atoi(e->d_name);
    if (e->d_name[0] != '.' && fd != own && in_folder(fd)) ++count;
  }
  closedir(dir);
  return count;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ReportFileFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pathlume-report-faults-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    snprintf(g_folder, sizeof g_folder, "%s", pattern);
  }
  void TearDown() override {
    g_close_errno = 0;
    g_sync_errno = 0;
    g_write_errno = 0;
    g_folder[0] = '\0';
    fs::remove_all(dir_);
  }

  shell::Answer save(const std::string& path, const std::string& text) {
    shell::HeadlessShell shell([](std::string_view, const std::string&) {}, route_command, nullptr,
                               nullptr);
    auto outcome = shell.call("save_report", {{"path", path}, {"text", text}});
    EXPECT_TRUE(outcome.answer);
    return outcome.answer.value_or(shell::Answer{});
  }

  fs::path dir_;
};

}  // namespace

// Without this the cases below would pass for want of a fault, not for their mend.
TEST_F(ReportFileFaults, TheFaultsReachTheFolderOnly) {
  const auto path = (dir_ / "canary").string();
  g_close_errno = EIO;
  g_sync_errno = EIO;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fdatasync(fd), -1);
  EXPECT_EQ(::close(fd), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(open_in_folder(), 0) << "the descriptor was not really closed";
  fd = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fdatasync(fd), -1);  // EINVAL: /dev/null keeps nothing to sync
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(::close(fd), 0);
}

TEST_F(ReportFileFaults, AFailedWriteBackOrCloseIsAFailureWithTheSystemsReason) {
  struct Case {
    const char* name;
    int write_errno;
    int sync_errno;
    int close_errno;
    std::string reason;  // empty: saved
  };
  const Case cases[] = {
      {"nothing fails", 0, 0, 0, ""},
      {"the close fails as a share's write-back does", 0, 0, EIO,
       "Input/output error (os error 5)"},
      {"the close meets a full quota", 0, 0, EDQUOT, "Disk quota exceeded (os error 122)"},
      {"the write-back fails", 0, EIO, 0, "Input/output error (os error 5)"},
      {"the write-back meets a full disk, and the close fails too", 0, ENOSPC, EIO,
       "No space left on device (os error 28)"},
      {"a file system with nothing to write back", 0, EINVAL, 0, ""},
      {"a write fails, and the close after it", ENOSPC, 0, EIO,
       "No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = (dir_ / "report.txt").string();
    g_write_errno = c.write_errno;
    g_sync_errno = c.sync_errno;
    g_close_errno = c.close_errno;
    const int closes_before = g_closes_in_folder;
    const auto a = save(path, "the report\n");
    g_write_errno = 0;
    g_sync_errno = 0;
    g_close_errno = 0;
    if (c.reason.empty()) {
      EXPECT_TRUE(a.ok) << a.body;
      EXPECT_EQ(a.body, nlohmann::json(path).dump());
    } else {
      EXPECT_FALSE(a.ok) << "answered as saved";
      EXPECT_EQ(a.body, "cannot write " + path + ": " + c.reason);
    }
    // Closed once, whatever the system answered, and written as far as it got.
    EXPECT_EQ(g_closes_in_folder - closes_before, 1);
    EXPECT_EQ(open_in_folder(), 0);
    EXPECT_EQ(read_file(path), c.write_errno ? "" : "the report\n");
  }
}
