// The Env contract, run against the POSIX Env, MemEnv and a FaultEnv with nothing armed over the
// POSIX Env alike, then what only one of them has: locks across processes for POSIX, fault
// injection for FaultEnv (over MemEnv, and over POSIX files).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cfb/compound_file.h"
#include "cfb/env.h"
#include "cfb/testing/fault_env.h"
#include "cfb/testing/mem_env.h"
#include "io/open_hook.h"
#include "support/temp_dir.h"

namespace cfb {

// Holds several Env backends to one behaviour for opening, reading, resizing and locking files,
// and then drives the fault schedule call by call. The parameterised fixture sets up and inspects
// files by a second route, plain streams and system calls or MemEnv's own accessors, so a backend
// is not judged by its own reads. Tables of cases drive the open and lock tests. Tests that need
// another process fork and send results back as an exit status or over a pipe. Fault tests open a
// file first, arm the faults, count calls from that point and compare the bytes left underneath.
static void PrintTo(Code code, std::ostream* os) { *os << CodeName(code); }

namespace {

using testing_support::TempDir;

// With no default label a compiler can warn when a new mode is left out; the return after the
// switch serves only values outside the listed cases.
const char* ModeName(OpenMode mode) {
  switch (mode) {
    case OpenMode::kReadWrite: return "read-write";
    case OpenMode::kReadOnly: return "read-only";
    case OpenMode::kCreate: return "create";
  }
  return "?";
}

// Sizes the buffer from Size and then cuts it to the count ReadAt reports, so a short read shows
// up as a shorter string instead of trailing NULs. Failures are recorded but do not stop the
// calling test.
std::string ReadAll(File* f) {
  uint64_t size = 0;
  EXPECT_TRUE(f->Size(&size).ok());
  std::string s(size, '\0');
  size_t got = 0;
  EXPECT_TRUE(f->ReadAt(0, s.data(), s.size(), &got).ok());
  s.resize(got);
  return s;
}

// Opens path in a forked child and returns the child's result.
Code OpenInChild(const std::string& path, OpenMode mode) {
  pid_t pid = ::fork();
  // The child leaves through _exit, which runs no destructors or atexit handlers on state copied
  // from the parent, such as flushing inherited stdio buffers a second time. Its result travels as
  // the exit status, of which only the low 8 bits arrive, so a Code has to fit in 0 to 255.
  if (pid == 0) {
    std::unique_ptr<File> f;
    ::_exit(static_cast<int>(Env::Default()->Open(path, mode, &f).code()));
  }
  EXPECT_GT(pid, 0);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  // WEXITSTATUS means something only after a normal exit; a child ended by a signal is reported
  // here.
  EXPECT_TRUE(WIFEXITED(status));
  return static_cast<Code>(WEXITSTATUS(status));
}

enum class Backend { kPosix, kMem, kFaultOverPosix };
// Also supplies the test instance names, for which gtest accepts only letters, digits and
// underscores, so a new backend needs a unique name of that form.
const char* BackendName(Backend b) {
  switch (b) {
    case Backend::kPosix: return "Posix";
    case Backend::kMem: return "Mem";
    case Backend::kFaultOverPosix: return "FaultOverPosix";
  }
  return "?";
}
// gtest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Backend.
void PrintTo(Backend b, std::ostream* os) { *os << BackendName(b); }

class EnvTest : public testing::TestWithParam<Backend> {
 protected:
  // The files are POSIX files, whichever Env reaches them.
  bool posix() const { return GetParam() != Backend::kMem; }
  Env* env() {
    switch (GetParam()) {
      case Backend::kPosix: return Env::Default();
      case Backend::kMem: return &mem_;
      case Backend::kFaultOverPosix: return &fault_over_posix_;
    }
    return nullptr;
  }
  std::string Path(const std::string& name) const { return posix() ? dir_ / name : "/mem/" + name; }

  // Setup and inspection that bypass the Env under test.
  void PutFile(const std::string& name, const std::string& bytes) {
    // Replaces earlier content, which the lock test relies on when it writes the same name for
    // each case. An ASSERT that fails here returns from this helper only, not from the test.
    if (posix()) {
      std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
      out << bytes;
      ASSERT_TRUE(out.good());
    } else {
      mem_.SetContents(Path(name), std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
  }
  // The file's bytes, or "<missing>".
  std::string GetFile(const std::string& name) {
    // Opens nothing through the Env, so tests can look at a file while they hold it open there,
    // even exclusively.
    if (!posix()) {
      if (!mem_.Exists(Path(name))) return "<missing>";
      std::vector<uint8_t> v = mem_.Contents(Path(name));
      return std::string(v.begin(), v.end());
    }
    // Asked before the stream is opened, because POSIX allows a directory to be opened for reading
    // and it might then not show as missing.
    if (std::filesystem::is_directory(Path(name))) return "<directory>";
    std::ifstream in(Path(name), std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void MakeDirectory(const std::string& name) {
    if (posix()) {
      ASSERT_EQ(::mkdir(Path(name).c_str(), 0755), 0);
    } else {
      mem_.MakeDirectory(Path(name));
    }
  }
  void MakeReadOnly(const std::string& name) {
    if (posix()) {
      ASSERT_EQ(::chmod(Path(name).c_str(), 0444), 0);
    } else {
      mem_.SetReadOnly(Path(name), true);
    }
  }

  enum class From { kSameThread, kOtherThread, kOtherProcess };
  Code OpenFrom(From from, const std::string& name, OpenMode mode) {
    std::string path = Path(name);
    std::unique_ptr<File> f;
    switch (from) {
      case From::kSameThread: return env()->Open(path, mode, &f).code();
      case From::kOtherThread: {
        Code code = Code::kOk;
        std::thread t([&] { code = env()->Open(path, mode, &f).code(); });
        t.join();
        return code;
      }
      case From::kOtherProcess: return OpenInChild(path, mode);
    }
    return Code::kFailed;
  }

  // All three members exist for every backend; the parameter decides which of them a test touches.
  MemEnv mem_;
  FaultEnv fault_over_posix_{Env::Default()};
  TempDir dir_;
};

TEST_P(EnvTest, ReadWriteSizeTruncateRoundTrip) {
  std::unique_ptr<File> f;
  ASSERT_TRUE(env()->Open(Path("f"), OpenMode::kCreate, &f).ok());
  ASSERT_TRUE(f->WriteAt(0, "hello", 5).ok());
  ASSERT_TRUE(f->WriteAt(8, "xyz", 3).ok());  // past the end: the gap reads as zeros
  uint64_t size = 0;
  ASSERT_TRUE(f->Size(&size).ok());
  EXPECT_EQ(size, 11u);
  // The explicit length is needed because the literal contains NULs; without it the expected
  // string would end after "hello".
  EXPECT_EQ(ReadAll(f.get()), std::string("hello\0\0\0xyz", 11));

  char buf[16];
  // A start value no read here can return, so a ReadAt that forgets to set the count is caught.
  // Offset 9 of 11 bytes leaves two, "yz".
  size_t got = 99;
  ASSERT_TRUE(f->ReadAt(9, buf, sizeof buf, &got).ok());  // short only at the end
  EXPECT_EQ(std::string(buf, got), "yz");
  // Reading at or beyond the end is not an error: it succeeds with a count of 0.
  ASSERT_TRUE(f->ReadAt(11, buf, sizeof buf, &got).ok());
  EXPECT_EQ(got, 0u);
  ASSERT_TRUE(f->ReadAt(1000, buf, sizeof buf, &got).ok());
  EXPECT_EQ(got, 0u);

  ASSERT_TRUE(f->Truncate(3).ok());
  ASSERT_TRUE(f->Truncate(5).ok());  // grows with zeros, not with the old bytes
  EXPECT_EQ(ReadAll(f.get()), std::string("hel\0\0", 5));
  ASSERT_TRUE(f->WriteAt(5, "!", 1).ok());
  ASSERT_TRUE(f->Sync().ok());
  f.reset();
  EXPECT_EQ(GetFile("f"), std::string("hel\0\0!", 6));

  ASSERT_TRUE(env()->Open(Path("f"), OpenMode::kReadWrite, &f).ok());
  EXPECT_EQ(ReadAll(f.get()), std::string("hel\0\0!", 6));
  // The handle has to go before the next open, since a second open while this one is held would
  // return kBusy.
  f.reset();
  ASSERT_TRUE(env()->Open(Path("f"), OpenMode::kCreate, &f).ok());  // empties an existing file
  EXPECT_EQ(ReadAll(f.get()), "");
}

// Cleared ranges read as zeros, whatever their alignment, and the file keeps its size.
TEST_P(EnvTest, ZeroRangeClearsInsideTheFileOnly) {
  std::unique_ptr<File> f;
  ASSERT_TRUE(env()->Open(Path("f"), OpenMode::kCreate, &f).ok());
  std::string bytes(size_t(1) << 20, '\xAB');
  ASSERT_TRUE(f->WriteAt(0, bytes.data(), bytes.size()).ok());
  ASSERT_TRUE(f->ZeroRange(4096, 256 << 10).ok());
  ASSERT_TRUE(f->ZeroRange(100, 10).ok());
  std::fill(bytes.begin() + 4096, bytes.begin() + 4096 + (256 << 10), '\0');
  std::fill(bytes.begin() + 100, bytes.begin() + 110, '\0');
  uint64_t size = 0;
  ASSERT_TRUE(f->Size(&size).ok());
  EXPECT_EQ(size, bytes.size());
  EXPECT_EQ(ReadAll(f.get()), bytes);
  ASSERT_TRUE(f->ZeroRange(bytes.size() - 8, 8).ok());
  std::fill(bytes.end() - 8, bytes.end(), '\0');
  f.reset();
  EXPECT_EQ(GetFile("f"), bytes);
}

// What is at the path before the open. kNoParent creates nothing and only makes the path point
// below a name that does not exist.
enum class Setup { kNothing, kFile, kReadOnlyFile, kDirectory, kNoParent };

// One row: the state of the path, the mode to open it with and the expected code. Rows that leave
// out the last field run on every backend.
struct OpenCase {
  const char* what;
  Setup setup;
  OpenMode mode;
  Code want;
  bool posix_only = false;  // MemEnv has no directory hierarchy
};

// A missing file is an error unless the mode is kCreate. Missing write bits stop both writing
// modes but not kReadOnly, and a directory gives kAccessDenied in every mode, not kNotFound.
constexpr OpenCase kOpenCases[] = {
    {"missing file", Setup::kNothing, OpenMode::kReadWrite, Code::kNotFound},
    {"missing file", Setup::kNothing, OpenMode::kReadOnly, Code::kNotFound},
    {"missing file", Setup::kNothing, OpenMode::kCreate, Code::kOk},
    {"missing parent directory", Setup::kNoParent, OpenMode::kCreate, Code::kNotFound, true},
    {"missing parent directory", Setup::kNoParent, OpenMode::kReadOnly, Code::kNotFound, true},
    {"file", Setup::kFile, OpenMode::kReadWrite, Code::kOk},
    {"file", Setup::kFile, OpenMode::kReadOnly, Code::kOk},
    {"file", Setup::kFile, OpenMode::kCreate, Code::kOk},
    {"file without write bits", Setup::kReadOnlyFile, OpenMode::kReadWrite, Code::kAccessDenied},
    {"file without write bits", Setup::kReadOnlyFile, OpenMode::kReadOnly, Code::kOk},
    {"file without write bits", Setup::kReadOnlyFile, OpenMode::kCreate, Code::kAccessDenied},
    {"directory", Setup::kDirectory, OpenMode::kReadWrite, Code::kAccessDenied},
    {"directory", Setup::kDirectory, OpenMode::kReadOnly, Code::kAccessDenied},
    {"directory", Setup::kDirectory, OpenMode::kCreate, Code::kAccessDenied},
};

TEST_P(EnvTest, OpenOutcomes) {
  int n = 0;
  for (const OpenCase& c : kOpenCases) {
    if (c.posix_only && !posix()) continue;
    SCOPED_TRACE(std::string(c.what) + ", " + ModeName(c.mode));
    std::string name = "case" + std::to_string(n++);
    switch (c.setup) {
      case Setup::kNothing: break;
      case Setup::kFile: PutFile(name, "old bytes"); break;
      case Setup::kReadOnlyFile:
        PutFile(name, "old bytes");
        MakeReadOnly(name);
        break;
      case Setup::kDirectory: MakeDirectory(name); break;
      case Setup::kNoParent: name += "/f"; break;
    }
    std::string before = GetFile(name);
    std::unique_ptr<File> f;
    Status s = env()->Open(Path(name), c.mode, &f);
    EXPECT_EQ(s.code(), c.want) << s.ToString();
    EXPECT_EQ(f != nullptr, s.ok());
    if (!s.ok()) {
      EXPECT_NE(s.message().find(Path(name)), std::string::npos) << s.message();
    }
    f.reset();
    if (c.setup == Setup::kDirectory) {
      EXPECT_TRUE(env()->Exists(Path(name)));
    } else if (s.ok() && c.mode == OpenMode::kCreate) {
      EXPECT_EQ(GetFile(name), "");
    } else {
      EXPECT_EQ(GetFile(name), before);  // a failed open leaves the file as it was
    }
  }
}

TEST_P(EnvTest, ExistsForFilesAndDirectories) {
  PutFile("file", "x");
  MakeDirectory("dir");
  EXPECT_TRUE(env()->Exists(Path("file")));
  EXPECT_TRUE(env()->Exists(Path("dir")));
  EXPECT_FALSE(env()->Exists(Path("nothing")));
}

// Creating anew makes a file only where nothing is: whatever is there stays as it was, even
// while it is open elsewhere.
TEST_P(EnvTest, CreateNewReplacesNothing) {
  PutFile("file", "old");
  PutFile("held", "busy");
  MakeDirectory("dir");
  std::unique_ptr<File> held;
  ASSERT_TRUE(env()->Open(Path("held"), OpenMode::kReadWrite, &held).ok());
  for (const char* name : {"file", "held", "dir"}) {
    SCOPED_TRACE(name);
    const std::string before = GetFile(name);
    std::unique_ptr<File> f;
    // For the held file the answer is kExists and not kBusy: that something is there counts before
    // who has it open.
    EXPECT_EQ(env()->CreateNewWith(Path(name), "new", 3, false, &f).code(), Code::kExists);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(GetFile(name), before);
  }
  std::unique_ptr<File> f;
  ASSERT_TRUE(env()->CreateNewWith(Path("fresh"), "new", 3, true, &f).ok());
  // The initial bytes can be seen while f is still open. The open below then shows that the new
  // file comes back exclusively locked, since even a reader is refused.
  EXPECT_EQ(GetFile("fresh"), "new");
  std::unique_ptr<File> other;
  EXPECT_EQ(env()->Open(Path("fresh"), OpenMode::kReadOnly, &other).code(), Code::kBusy);
}

TEST_P(EnvTest, ReadOnlyHandleRefusesChanges) {
  PutFile("f", "data");
  std::unique_ptr<File> f;
  ASSERT_TRUE(env()->Open(Path("f"), OpenMode::kReadOnly, &f).ok());
  Status s = f->WriteAt(0, "XX", 2);
  // Opening in kReadOnly mode succeeded, so the refusal comes from the write itself and is
  // kIoError, not the kAccessDenied that Open gives for missing permissions. For Truncate only the
  // failure is required, not a particular code.
  EXPECT_EQ(s.code(), Code::kIoError);
  EXPECT_NE(s.message().find(Path("f")), std::string::npos) << s.message();
  EXPECT_FALSE(f->Truncate(0).ok());
  EXPECT_EQ(ReadAll(f.get()), "data");
  f.reset();
  EXPECT_EQ(GetFile("f"), "data");
}

// busy is what the second open should meet while the first File is alive.
struct LockCase {
  OpenMode held;
  OpenMode second;
  bool busy;
};

constexpr LockCase kLockCases[] = {
    {OpenMode::kReadWrite, OpenMode::kReadWrite, true}, {OpenMode::kReadWrite, OpenMode::kReadOnly, true},
    {OpenMode::kReadWrite, OpenMode::kCreate, true},    {OpenMode::kReadOnly, OpenMode::kReadWrite, true},
    {OpenMode::kReadOnly, OpenMode::kReadOnly, false},  // readers share
    {OpenMode::kReadOnly, OpenMode::kCreate, true},     {OpenMode::kCreate, OpenMode::kReadWrite, true},
    {OpenMode::kCreate, OpenMode::kReadOnly, true},     {OpenMode::kCreate, OpenMode::kCreate, true},
};

TEST_P(EnvTest, LocksExcludeConflictingOpensUntilTheFileIsDestroyed) {
  const std::pair<From, const char*> froms[] = {
      {From::kSameThread, "same thread"}, {From::kOtherThread, "other thread"}, {From::kOtherProcess, "other process"}};
  for (const auto& [from, from_name] : froms) {
    if (from == From::kOtherProcess && !posix()) continue;  // memory is not shared
    for (const LockCase& c : kLockCases) {
      SCOPED_TRACE(std::string(from_name) + ": " + ModeName(c.held) + " then " + ModeName(c.second));
      PutFile("f", "content");
      std::unique_ptr<File> held;
      ASSERT_TRUE(env()->Open(Path("f"), c.held, &held).ok());
      std::string before = GetFile("f");
      EXPECT_EQ(OpenFrom(from, "f", c.second), c.busy ? Code::kBusy : Code::kOk);
      EXPECT_EQ(GetFile("f"), before);  // a refused kCreate does not empty the file
      held.reset();
      EXPECT_EQ(OpenFrom(from, "f", c.second), Code::kOk);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, EnvTest, testing::Values(Backend::kPosix, Backend::kMem, Backend::kFaultOverPosix),
                         [](const testing::TestParamInfo<Backend>& p) { return BackendName(p.param); });

// --- POSIX only -------------------------------------------------------------------------------

TEST(PosixEnvTest, LockGoesAwayWithTheProcess) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "child killed" : "child exits without closing");
    TempDir dir;
    std::string path = dir / "f";
    std::ofstream(path) << "x";
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      std::unique_ptr<File> f;
      char c = Env::Default()->Open(path, OpenMode::kReadWrite, &f).ok() ? 'y' : 'n';
      if (::write(ready[1], &c, 1) != 1) ::_exit(2);
      ssize_t r = ::read(go[0], &c, 1);  // until told to go, or killed
      ::_exit(r == 1 ? 0 : 3);           // f is never destroyed
    }
    ASSERT_GT(pid, 0);
    ::close(ready[1]);
    ::close(go[0]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    std::unique_ptr<File> f;
    EXPECT_EQ(Env::Default()->Open(path, OpenMode::kReadOnly, &f).code(), Code::kBusy);
    if (killed) {
      ::kill(pid, SIGKILL);
    } else {
      EXPECT_EQ(::write(go[1], "g", 1), 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(ready[0]);
    ::close(go[1]);
    EXPECT_TRUE(Env::Default()->Open(path, OpenMode::kReadWrite, &f).ok());
  }
}

TEST(PosixEnvTest, SpecialFilesAreRefusedWithoutBlocking) {
  TempDir dir;
  std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // The type is checked before anything else is done with the descriptor: a lock that someone
  // holds on the FIFO is never reached.
  const int holder = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(holder, 0);
  for (bool locked : {false, true}) {
    if (locked) {
      ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    }
    for (OpenMode mode : {OpenMode::kReadOnly, OpenMode::kReadWrite, OpenMode::kCreate}) {
      SCOPED_TRACE(std::string(ModeName(mode)) + (locked ? ", locked elsewhere" : ""));
      std::unique_ptr<File> f;
      EXPECT_EQ(Env::Default()->Open(fifo, mode, &f).code(), Code::kAccessDenied);
    }
  }
  char byte;
  EXPECT_EQ(::read(holder, &byte, 1), -1) << "something was written into the FIFO";
  ::close(holder);
  struct stat st;
  EXPECT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  std::unique_ptr<File> f;
  EXPECT_EQ(Env::Default()->Open("/dev/null", OpenMode::kReadOnly, &f).code(), Code::kAccessDenied);
}

// What another process does to the path between an open and its lock, once.
enum class Swap { kRenameOver, kRemove };
Swap g_swap;
int g_swaps_left = 0;
void SwapOnce(const std::string& path) {
  if (g_swaps_left == 0) return;
  --g_swaps_left;
  if (g_swap == Swap::kRenameOver) {
    ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
  } else {
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A lock that goes a moment after Open first tried it: the holder's descriptor is closed at the
// second try. The kernel can let go of a lock just after the close() that gave it up returns, so
// that the next open of the file finds it still there for some microseconds.
int g_late_holder = -1;
int g_lock_tries = 0;
bool g_release_at_second_try = true;
void HoldUntilSecondTry(const std::string& path) {
  ++g_lock_tries;
  if (g_lock_tries == 1) {
    g_late_holder = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(g_late_holder, 0);
    ASSERT_EQ(::flock(g_late_holder, LOCK_EX | LOCK_NB), 0);
  } else if (g_lock_tries == 2 && g_release_at_second_try) {
    ::close(g_late_holder);
    g_late_holder = -1;
  }
}

TEST(PosixEnvTest, LockLetGoOfJustAfterTheFirstTryIsTaken) {
  struct Case {
    bool released;  // at the second try; else held until the open has answered
    Code code;
  };
  const Case cases[] = {{true, Code::kOk}, {false, Code::kBusy}};
  TempDir dir;
  const std::string path = dir / "f";
  WriteText(path, "content");
  struct Restore {  // also when an assertion ends the test early
    ~Restore() {
      SetBeforeLockHookForTesting(nullptr);
      if (g_late_holder >= 0) ::close(g_late_holder);
      g_late_holder = -1;
    }
  } restore;
  for (const Case& c : cases) {
    for (OpenMode mode : {OpenMode::kReadOnly, OpenMode::kReadWrite, OpenMode::kCreate}) {
      SCOPED_TRACE(std::string(ModeName(mode)) + (c.released ? ", released" : ", held"));
      g_lock_tries = 0;
      g_release_at_second_try = c.released;
      SetBeforeLockHookForTesting(&HoldUntilSecondTry);
      std::unique_ptr<File> f;
      const Status s = Env::Default()->Open(path, mode, &f);
      SetBeforeLockHookForTesting(nullptr);
      EXPECT_EQ(s.code(), c.code) << s.ToString();
      EXPECT_GE(g_lock_tries, 2);
      if (g_late_holder >= 0) ::close(g_late_holder);
      g_late_holder = -1;
      f.reset();
      EXPECT_EQ(ReadText(path), mode == OpenMode::kCreate && c.released ? "" : "content");
      WriteText(path, "content");
    }
  }
}

// A file replaced or removed after Open found it but before it locked it is not the one readers
// find at the path any more: the open takes the file that is there now, so that what is written
// through it is not lost.
TEST(PosixEnvTest, FileReplacedBeforeItsLockIsOpenedAgain) {
  struct Case {
    OpenMode mode;
    Swap swap;
    Code code;            // of the open
    std::string content;  // read through the file the open gave
  };
  const Case cases[] = {
      {OpenMode::kReadWrite, Swap::kRenameOver, Code::kOk, "new"},
      {OpenMode::kReadOnly, Swap::kRenameOver, Code::kOk, "new"},
      {OpenMode::kCreate, Swap::kRenameOver, Code::kOk, ""},  // the new file, emptied
      {OpenMode::kReadWrite, Swap::kRemove, Code::kNotFound, ""},
      {OpenMode::kCreate, Swap::kRemove, Code::kOk, ""},  // made anew at the path
  };
  TempDir dir;
  const std::string path = dir / "f";
  SetBeforeLockHookForTesting(&SwapOnce);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ModeName(c.mode)) + (c.swap == Swap::kRemove ? ", removed" : ", renamed over"));
    WriteText(path, "old");
    WriteText(path + ".new", "new");
    g_swap = c.swap;
    g_swaps_left = 1;
    std::unique_ptr<File> f;
    const Status s = Env::Default()->Open(path, c.mode, &f);
    EXPECT_EQ(g_swaps_left, 0);
    ASSERT_EQ(s.code(), c.code) << s.ToString();
    if (!s.ok()) continue;
    EXPECT_EQ(ReadAll(f.get()), c.content);
    if (c.mode == OpenMode::kReadOnly) continue;
    ASSERT_TRUE(f->WriteAt(0, "written", 7).ok());
    f.reset();
    EXPECT_EQ(ReadText(path).substr(0, 7), "written");
  }
  SetBeforeLockHookForTesting(nullptr);
}

// The same through the engine: a commit after a rename between open and lock lands in the file
// now at the path, and shows to the next reader; a removal there leaves nothing to open. With the
// process's watch, the sessions that made the file leave it sealed, and the open skips looking
// the path up again only while nothing at all happened to the file: a rename over it or its
// removal changes its link count, which the watch sees. Without the watch the path is looked up.
TEST(PosixEnvTest, CommitLandsInTheFileNowAtThePath) {
  struct Case {
    Swap swap;
    bool watched;
  };
  const Case cases[] = {
      {Swap::kRenameOver, true}, {Swap::kRenameOver, false}, {Swap::kRemove, true}, {Swap::kRemove, false}};
  struct Restore {  // also when an assertion ends the test early
    ~Restore() {
      SetBeforeLockHookForTesting(nullptr);
      SetFileWatchForTesting(true);
    }
  } restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.swap == Swap::kRemove ? "removed" : "renamed over") +
                 (c.watched ? ", watched" : ", by the times"));
    SetFileWatchForTesting(c.watched);
    TempDir dir;
    const std::string path = dir / "c";
    for (const std::string& name : {path, path + ".new"}) {
      std::unique_ptr<CompoundFile> cf;
      ASSERT_TRUE(CompoundFile::Create(Env::Default(), name, Options(), &cf).ok());
      Stream st;
      ASSERT_TRUE(cf->Root().CreateStream(name == path ? u"old" : u"new", &st).ok());
      ASSERT_TRUE(cf->Commit().ok());
    }
    SetBeforeLockHookForTesting(&SwapOnce);
    g_swap = c.swap;
    g_swaps_left = 1;
    {
      std::unique_ptr<CompoundFile> cf;
      const Status s = CompoundFile::Open(Env::Default(), path, OpenMode::kReadWrite, Options(), &cf);
      SetBeforeLockHookForTesting(nullptr);
      EXPECT_EQ(g_swaps_left, 0);
      if (c.swap == Swap::kRemove) {
        EXPECT_EQ(s.code(), Code::kNotFound) << s.ToString();
        continue;
      }
      ASSERT_TRUE(s.ok()) << s.ToString();
      Stream st;
      ASSERT_TRUE(cf->Root().CreateStream(u"written", &st).ok());
      ASSERT_TRUE(st.WriteAt(0, "x", 1).ok());
      ASSERT_TRUE(cf->Commit().ok());
    }
    std::unique_ptr<CompoundFile> cf;
    ASSERT_TRUE(CompoundFile::Open(Env::Default(), path, OpenMode::kReadOnly, Options(), &cf).ok());
    Stream st;
    EXPECT_TRUE(cf->Root().OpenStream(u"written", &st).ok());
    EXPECT_TRUE(cf->Root().OpenStream(u"new", &st).ok());
  }
}

// A path that names a FIFO is refused before anything opens it: an open alone can act on a
// device or a FIFO.
TEST(PosixEnvTest, SpecialFileIsNotOpenedAtAll) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);
  for (OpenMode mode : {OpenMode::kReadOnly, OpenMode::kReadWrite, OpenMode::kCreate}) {
    SCOPED_TRACE(ModeName(mode));
    std::unique_ptr<File> f;
    EXPECT_EQ(Env::Default()->Open(fifo, mode, &f).code(), Code::kAccessDenied);
  }
  alignas(inotify_event) char buf[4096];
  EXPECT_EQ(::read(watch, buf, sizeof buf), -1) << "the FIFO was opened";
  ::close(watch);
}

// The file size limit (RLIMIT_FSIZE) makes the kernel cut a write short and then refuse it with
// EFBIG, the same path as a full disk. Run in a child so that the limit stays there.
TEST(PosixEnvTest, WritePastTheSizeLimitReportsNoSpaceAfterKeepingThePrefix) {
  TempDir dir;
  std::string path = dir / "f";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(250);
    std::unique_ptr<File> f;
    if (!Env::Default()->Open(path, OpenMode::kCreate, &f).ok()) ::_exit(251);
    std::vector<char> big(10000, 'a');
    Code write = f->WriteAt(0, big.data(), big.size()).code();
    Code truncate = f->Truncate(1 << 20).code();
    ::_exit(static_cast<int>(write) * 16 + static_cast<int>(truncate));
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  int code = WEXITSTATUS(status);
  ASSERT_LT(code, 250) << "the child could not set up";
  EXPECT_EQ(static_cast<Code>(code / 16), Code::kNoSpace);
  EXPECT_EQ(static_cast<Code>(code % 16), Code::kNoSpace);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4096);
}

// --- FaultEnv over MemEnv, and MemEnv only
// ------------------------------------------------------------------------------

// Runs one of each file call, in this order, on an open file and reports each outcome.
std::vector<Code> RunEachCall(Env* env, File* f) {
  char buf[4];
  size_t got;
  uint64_t size;
  std::unique_ptr<File> other;
  return {
      f->WriteAt(0, "abcd", 4).code(), f->ReadAt(0, buf, 4, &got).code(),
      f->Size(&size).code(),           f->Sync().code(),
      f->Truncate(4).code(),           env->Open("/other", OpenMode::kCreate, &other).code(),
  };
}

TEST(FaultEnvTest, FailsTheNthCallOnceOrFromThenOn) {
  for (bool sticky : {false, true}) {
    for (uint64_t n = 1; n <= 6; ++n) {
      SCOPED_TRACE((sticky ? "sticky, call " : "once, call ") + std::to_string(n));
      MemEnv files;
      FaultEnv env(&files);
      std::unique_ptr<File> f;
      ASSERT_TRUE(env.Open("/f", OpenMode::kCreate, &f).ok());  // calls before arming don't count
      FaultEnv::Faults faults;
      faults.fail_call = n;
      faults.sticky = sticky;
      faults.fail_code = Code::kNoSpace;
      env.SetFaults(faults);
      std::vector<Code> got = RunEachCall(&env, f.get());
      for (uint64_t i = 1; i <= got.size(); ++i) {
        // With n = 4, a single fault fails call 4 alone, while a sticky one fails calls 4, 5 and
        // 6.
        bool fails = i == n || (sticky && i > n);
        EXPECT_EQ(got[i - 1], fails ? Code::kNoSpace : Code::kOk) << "call " << i;
      }
      // Clearing also ends a sticky fault, and the handle opened before arming works again.
      env.ClearFaults();
      EXPECT_EQ(RunEachCall(&env, f.get()), std::vector<Code>(6, Code::kOk));
    }
  }
}

TEST(FaultEnvTest, ShortWriteKeepsHalfOfTheFailingWrite) {
  // Half of the 8 bytes arrive. At offset 0 they replace the first four of the eight a's; at
  // offset 6 they cover bytes 6 to 9, so the file grows to 10 bytes.
  struct Case {
    uint64_t offset;
    std::string want;
  } cases[] = {{0, "XXXXaaaa"}, {6, "aaaaaaXXXX"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    MemEnv files;
    FaultEnv env(&files);
    files.SetContents("/f", std::vector<uint8_t>(8, 'a'));
    std::unique_ptr<File> f;
    ASSERT_TRUE(env.Open("/f", OpenMode::kReadWrite, &f).ok());
    FaultEnv::Faults faults;
    faults.fail_call = 1;
    // Sticky, so that the second write fails as well; if that one kept a half too, Y's would show
    // in the result.
    faults.sticky = true;
    faults.short_write = true;
    env.SetFaults(faults);
    EXPECT_EQ(f->WriteAt(c.offset, "XXXXXXXX", 8).code(), Code::kIoError);
    EXPECT_EQ(f->WriteAt(0, "YYYYYYYY", 8).code(), Code::kIoError);  // later failures keep nothing
    std::vector<uint8_t> bytes = files.Contents("/f");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.want);
  }
}

TEST(FaultEnvTest, CrashKeepsTheFirstNWritesAndDropsTheRestSilently) {
  MemEnv files;
  FaultEnv env(&files);
  std::unique_ptr<File> f;
  ASSERT_TRUE(env.Open("/f", OpenMode::kCreate, &f).ok());
  ASSERT_TRUE(f->WriteAt(0, "0", 1).ok());
  FaultEnv::Faults faults;
  // Counted from SetFaults: the "0" written before it does not use up one of the two.
  faults.crash_after_writes = 2;
  env.SetFaults(faults);
  ASSERT_TRUE(f->WriteAt(1, "1", 1).ok());
  EXPECT_FALSE(env.crashed());
  ASSERT_TRUE(f->WriteAt(2, "2", 1).ok());
  // The crash state begins as soon as the last kept write is done, not at the first dropped one.
  EXPECT_TRUE(env.crashed());
  // Everything after the crash point reports success and changes nothing.
  EXPECT_TRUE(f->WriteAt(3, "3", 1).ok());
  EXPECT_TRUE(f->WriteAt(0, "X", 1).ok());
  EXPECT_TRUE(f->Truncate(1).ok());
  EXPECT_TRUE(f->Sync().ok());
  // Reads still work past the crash point and show what survived, not what the dropped calls
  // claimed to write.
  EXPECT_EQ(ReadAll(f.get()), "012");
  std::vector<uint8_t> bytes = files.Contents("/f");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "012");

  env.ClearFaults();  // the "restarted process" writes again
  EXPECT_FALSE(env.crashed());
  ASSERT_TRUE(f->WriteAt(3, "3", 1).ok());
  EXPECT_EQ(ReadAll(f.get()), "0123");
}

TEST(FaultEnvTest, AFailedWriteStillCountsTowardsTheCrash) {
  MemEnv files;
  FaultEnv env(&files);
  std::unique_ptr<File> f;
  ASSERT_TRUE(env.Open("/f", OpenMode::kCreate, &f).ok());
  FaultEnv::Faults faults;
  // Both faults fall on the same call. The first write fails and still counts as write 1, so the
  // crash point is reached; the second write reports success but is dropped, and the file stays
  // empty.
  faults.fail_call = 1;
  faults.crash_after_writes = 1;
  env.SetFaults(faults);
  EXPECT_FALSE(f->WriteAt(0, "a", 1).ok());
  EXPECT_TRUE(env.crashed());
  EXPECT_TRUE(f->WriteAt(0, "b", 1).ok());
  EXPECT_TRUE(files.Contents("/f").empty());
}

TEST(FaultEnvTest, CountersAndResetKeepArmedFaultsInPlace) {
  MemEnv files;
  FaultEnv env(&files);
  std::unique_ptr<File> f;
  ASSERT_TRUE(env.Open("/f", OpenMode::kCreate, &f).ok());
  RunEachCall(&env, f.get());
  FaultEnv::Counters c = env.counters();
  EXPECT_EQ(c.calls, 7u);  // the Open above and the six calls
  EXPECT_EQ(c.reads, 1u);
  // Neither the Truncate nor the creating opens count as writes; they appear in calls only.
  EXPECT_EQ(c.writes, 1u);
  EXPECT_EQ(c.syncs, 1u);
  EXPECT_EQ(c.bytes_written, 4u);

  FaultEnv::Faults faults;
  faults.fail_call = 3;
  env.SetFaults(faults);
  uint64_t size;
  EXPECT_TRUE(f->Size(&size).ok());
  // This clears the totals but not the position in the fault schedule. One Size call came before
  // it, so the next is call 2, the one after is call 3 and fails, and call 4 succeeds because the
  // fault is not sticky. The failed call is counted as well, hence 3 below.
  env.ResetCounters();
  EXPECT_EQ(env.counters().calls, 0u);
  EXPECT_TRUE(f->Size(&size).ok());
  EXPECT_FALSE(f->Size(&size).ok());  // still the third call since SetFaults
  EXPECT_TRUE(f->Size(&size).ok());
  EXPECT_EQ(env.counters().calls, 3u);
}

// A process that died creates and empties nothing: past the crash point, creating over a file
// leaves it as it was, and a new file never appears, though every call reports success.
TEST(FaultEnvTest, PastTheCrashCreatingAFileChangesNothing) {
  MemEnv files;
  FaultEnv env(&files);
  files.SetContents("/f", {'o', 'l', 'd'});
  FaultEnv::Faults faults;
  // The one permitted write is the "O" below, which makes "Old"; opening the file first uses up
  // none of it.
  faults.crash_after_writes = 1;
  env.SetFaults(faults);
  std::unique_ptr<File> f;
  ASSERT_TRUE(env.Open("/f", OpenMode::kReadWrite, &f).ok());
  ASSERT_TRUE(f->WriteAt(0, "O", 1).ok());
  ASSERT_TRUE(env.crashed());
  f.reset();
  EXPECT_TRUE(env.Open("/f", OpenMode::kCreate, &f).ok());
  f.reset();
  EXPECT_TRUE(env.CreateWith("/f", "new", 3, true, &f).ok());
  f.reset();
  EXPECT_TRUE(env.Open("/g", OpenMode::kCreate, &f).ok());
  f.reset();
  EXPECT_TRUE(env.CreateNewWith("/h", "new", 3, true, &f).ok());
  f.reset();
  std::vector<uint8_t> bytes = files.Contents("/f");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "Old");
  EXPECT_FALSE(files.Exists("/g"));
  EXPECT_FALSE(files.Exists("/h"));
  // The handles given out for creations that never happened must leave no file open in the
  // underlying MemEnv.
  EXPECT_EQ(files.open_files(), 0u);
}

// The same schedule over real files: a full disk, a short write and a crash reach what the
// POSIX Env keeps on disk as they reach a MemEnv's bytes.
TEST(FaultEnvTest, SchedulesFaultsOverPosixFiles) {
  struct Case {
    const char* what;
    FaultEnv::Faults faults;
    Code first, second;  // the outcomes of the two writes
    const char* want;    // the file afterwards
  };
  FaultEnv::Faults full_disk, short_write, crash;
  full_disk.fail_call = 1;
  full_disk.fail_code = Code::kNoSpace;
  short_write.fail_call = 1;
  short_write.short_write = true;
  crash.crash_after_writes = 1;
  const Case cases[] = {
      {"full disk at the first write", full_disk, Code::kNoSpace, Code::kOk, "aaaaBBBB"},
      {"short first write", short_write, Code::kIoError, Code::kOk, "XXaaBBBB"},
      {"crash after the first write", crash, Code::kOk, Code::kOk, "XXXXaaaa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir / "f";
    std::ofstream(path, std::ios::binary) << "aaaaaaaa";
    FaultEnv env(Env::Default());
    std::unique_ptr<File> f;
    ASSERT_TRUE(env.Open(path, OpenMode::kReadWrite, &f).ok());
    env.SetFaults(c.faults);
    EXPECT_EQ(f->WriteAt(0, "XXXX", 4).code(), c.first);
    EXPECT_EQ(f->WriteAt(4, "BBBB", 4).code(), c.second);
    EXPECT_TRUE(f->Sync().ok());
    f.reset();
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.want);
  }
}

TEST(MemEnvTest, RemoveUnlinksButOpenFilesKeepTheirBytes) {
  MemEnv env;
  env.SetContents("/f", {'o', 'l', 'd'});
  std::unique_ptr<File> old_file;
  ASSERT_TRUE(env.Open("/f", OpenMode::kReadWrite, &old_file).ok());
  // old_file still holds its lock, but on the removed file and not on the name, so it does not
  // stand in the way of the kCreate below.
  env.Remove("/f");
  EXPECT_FALSE(env.Exists("/f"));
  std::unique_ptr<File> new_file;
  ASSERT_TRUE(env.Open("/f", OpenMode::kCreate, &new_file).ok());  // a new file, a new lock
  ASSERT_TRUE(new_file->WriteAt(0, "new", 3).ok());
  // The two handles came from the same path but have separate bytes: writing "new" through one
  // leaves "old" in the other.
  EXPECT_EQ(ReadAll(old_file.get()), "old");
  std::vector<uint8_t> bytes = env.Contents("/f");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "new");

  env.SetContents("/f", {'s', 'e', 't'});  // reaches the open file, as a write by another would
  EXPECT_EQ(ReadAll(new_file.get()), "set");
}

// Each sync counts what was written since the sync before: pages touched once however often,
// a write across a page boundary in both, and adjacent pages as one run.
TEST(MemEnvTest, EachSyncCountsThePagesAndRunsWrittenSinceTheLastOne) {
  MemEnv env;
  std::unique_ptr<File> f;
  ASSERT_TRUE(env.Open("/f", OpenMode::kCreate, &f).ok());
  const std::vector<uint8_t> bytes(8192, 1);
  ASSERT_TRUE(f->WriteAt(0, bytes.data(), 512).ok());  // before counting: not counted
  env.SetCountingPages(true);
  struct Write {
    uint64_t offset;
    size_t n;
  };
  struct Case {
    std::vector<Write> writes;
    uint64_t pages, runs;
  } cases[] = {
      {{}, 0, 0},
      {{{0, 512}, {512, 512}, {3584, 512}}, 1, 1},
      {{{4000, 200}}, 2, 1},                               // straddles pages 0 and 1
      {{{8192, 512}, {4096 * 5, 4096}, {4096, 1}}, 3, 2},  // pages 1, 2 and 5
      {{{4096 * 9, 8192}, {0, 1}}, 3, 2},
  };
  for (const Case& c : cases) {
    for (const Write& w : c.writes) ASSERT_TRUE(f->WriteAt(w.offset, bytes.data(), w.n).ok());
    EXPECT_EQ(env.Unsynced("/f").pages, c.pages);
    ASSERT_TRUE(f->Sync().ok());
    const std::vector<MemEnv::SyncCount> counts = env.TakeSyncCounts();
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0].path, "/f");
    EXPECT_EQ(counts[0].write_calls, c.writes.size());
    EXPECT_EQ(counts[0].pages, c.pages) << c.writes.size() << " writes";
    EXPECT_EQ(counts[0].runs, c.runs) << c.writes.size() << " writes";
  }
}

}  // namespace
}  // namespace cfb
