// Process kills: a child process writes random records through the library on real files and
// reports each operation through a pipe, before it starts (intent) and after it returned (ack);
// the parent kills it with SIGKILL at a random moment, then opens the files through the library
// and checks every acknowledged record (the operation in flight may have landed whole, or not at
// all), checks each file with the checker and, every 100th kill, with olefile.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cfb/checker.h"
#include "cfb/env.h"
#include "support/child_alarm.h"
#include "support/temp_dir.h"
#include "support/workload.h"

namespace reliability {
namespace {

// One message from the child; small enough for an atomic pipe write.
struct Message {
  uint8_t ack = 0;  // 0 intent, 1 ack
  uint8_t type = 0;
  uint8_t file = 0;
  uint8_t record = 0;
  uint32_t entry = 0;
  uint32_t size = 0;
  uint32_t seed = 0;
  int32_t result = 0;
};

Op OpOf(const Message& m) {
  Op op;
  op.type = static_cast<Op::Type>(m.type);
  op.file = static_cast<FileKind>(m.file);
  op.record = static_cast<RecordKind>(m.record);
  op.id = (op.file == FileKind::kUser ? "u" : "q") + std::to_string(m.entry);
  op.size = m.size;
  op.seed = m.seed;
  return op;
}

void Send(int fd, const Message& m) {
  const char* p = reinterpret_cast<const char*>(&m);
  size_t done = 0;
  while (done < sizeof m) {
    const ssize_t r = ::write(fd, p + done, sizeof m - done);
    if (r < 0) _exit(3);
    done += static_cast<size_t>(r);
  }
}

// The child: random operations until it is killed.
[[noreturn]] void Child(const std::string& dir, uint64_t seed, int fd) {
  std::mt19937_64 rng(seed);
  ApiRunner runner(dir, "data");
  const uint32_t photo_sizes[] = {0, 10, 4095, 4096, 4097, 20000};
  for (uint32_t n = 0;; ++n) {
    Message m;
    const uint64_t r = rng() % 20;
    m.type = static_cast<uint8_t>(r == 0 ? Op::Type::kRemove : r == 1 ? Op::Type::kReopen : Op::Type::kWrite);
    m.file = static_cast<uint8_t>(rng() % 2);
    m.record = static_cast<uint8_t>(rng() % 3);
    m.entry = static_cast<uint32_t>(rng() % 12);
    m.seed = static_cast<uint32_t>(seed * 100000 + n);
    const FileKind file = static_cast<FileKind>(m.file);
    switch (static_cast<RecordKind>(m.record)) {
      case RecordKind::kVersion: m.size = static_cast<uint32_t>(rng() % 64); break;
      case RecordKind::kVcard: m.size = VcardSize(file); break;
      case RecordKind::kPhoto: m.size = photo_sizes[rng() % std::size(photo_sizes)]; break;
    }
    Send(fd, m);
    m.result = runner.Run(OpOf(m));
    m.ack = 1;
    Send(fd, m);
  }
}

struct Parent {
  Model model;
  size_t acks = 0;
};

TEST(ProcessKills, KilledWritersLoseNoAcknowledgedRecord) {
  if (ThreadSanitized()) GTEST_SKIP() << "single-threaded; run in the debug and ASan builds";
  const size_t kills = FullRun() ? 10000 : Budget(1000);
  persist_test::TempDir dir;
  std::filesystem::create_directory(dir / "data");
  Parent parent;
  std::mt19937_64 rng(7);
  size_t records_checked = 0, in_flight_landed = 0, olefile_checks = 0;
  const bool have_olefile = std::system("/usr/bin/python3 -c 'import olefile' >/dev/null 2>&1") == 0;
  for (size_t k = 0; k < kills; ++k) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      EndForkedChildInTime();
      ::close(fds[0]);
      Child(dir.path(), k + 1, fds[1]);
    }
    ::close(fds[1]);
    // Kill after a random number of acknowledged operations (at least one for the first child,
    // which creates the files), plus a random delay of up to 2 ms.
    const size_t wait_acks = (rng() % 12) + (k == 0 ? 1 : 0);
    const auto delay = std::chrono::microseconds(rng() % 2000);
    std::vector<Message> messages;
    size_t acks = 0;
    bool eof = false;
    auto read_some = [&](int timeout_ms) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return;
      Message buf[64];
      const ssize_t r = ::read(fds[0], buf, sizeof buf);
      if (r <= 0) {
        eof = true;
        return;
      }
      ASSERT_EQ(static_cast<size_t>(r) % sizeof(Message), 0u);  // atomic pipe writes
      for (size_t i = 0; i < static_cast<size_t>(r) / sizeof(Message); ++i) {
        messages.push_back(buf[i]);
        acks += buf[i].ack;
      }
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (acks < wait_acks && !eof && std::chrono::steady_clock::now() < give_up) read_some(100);
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child " << k << " ended by itself, status " << status;
    while (!eof) read_some(1000);
    ::close(fds[0]);

    // What the parent knows: acknowledged changes, and at most one in flight.
    const Op* pending = nullptr;
    Op in_flight;
    for (const Message& m : messages) {
      const Op op = OpOf(m);
      if (m.ack == 0) {
        in_flight = op;
        pending = &in_flight;
        continue;
      }
      pending = nullptr;
      if (op.type == Op::Type::kWrite) {
        ASSERT_EQ(m.result, 0) << "child " << k << ": " << op.Describe() << " failed";
      }
      if (m.result == 0) ApplyToModel(op, &parent.model);
      ++parent.acks;
    }
    Model alternative = parent.model;
    if (pending != nullptr) ApplyToModel(*pending, &alternative);

    // The files through the library: every record of the model reads back, whole.
    {
      ApiRunner runner(dir.path(), "data");
      ASSERT_TRUE(runner.user() && runner.qun());
      bool took_alternative = false;
      for (const Model* m : {&parent.model, &alternative}) {
        bool all = true;
        for (const auto& [key, value] : *m) {
          IStorageCommon* store = key.file == FileKind::kUser ? static_cast<IStorageCommon*>(runner.user())
                                                              : static_cast<IStorageCommon*>(runner.qun());
          std::vector<uint8_t> buffer(value.size + 1);
          uint32_t size = static_cast<uint32_t>(buffer.size());
          int32_t r = -1;
          const std::string id = key.entry + "@check";
          if (key.record == "version") {
            r = store->readVersion(id.c_str(), buffer.data(), &size);
          } else if (key.record == "photo") {
            r = key.file == FileKind::kUser ? runner.user()->readPhoto(id.c_str(), buffer.data(), &size)
                                            : runner.qun()->readPhoto(id.c_str(), buffer.data(), &size);
          } else {
            buffer.resize(VcardSize(key.file));
            size = VcardSize(key.file);
            r = key.file == FileKind::kUser ? runner.user()->readVcard(id.c_str(), buffer.data())
                                            : runner.qun()->readVcard(id.c_str(), buffer.data());
          }
          if (r != 0 || size != value.size || Hash(buffer.data(), size) != value.hash) {
            all = false;
            break;
          }
        }
        if (all) break;
        ASSERT_NE(m, &alternative) << "kill " << k << ": an acknowledged record is lost or torn";
        took_alternative = true;
      }
      in_flight_landed += took_alternative;
      records_checked += parent.model.size();
    }
    // The files as a whole: sound, and exactly one of the two states. The parent's own view
    // follows the files from then on.
    Model now;
    for (FileKind kind : {FileKind::kUser, FileKind::kQun}) {
      const std::string path = dir / ("data/" + std::string(FileName(kind)));
      cfb::CheckReport report;
      ASSERT_TRUE(cfb::CheckFile(cfb::Env::Default(), path, {}, &report).ok()) << path;
      ASSERT_TRUE(report.ok()) << "kill " << k << ", " << path << ": " << report.problems.front();
      const std::vector<uint8_t> image = ReadFileBytes(path);
      std::string error;
      const Model part = ReadImage(image, kind, &error);
      ASSERT_EQ(error, "") << "kill " << k << ", " << path;
      ASSERT_TRUE(part == Restrict(parent.model, kind) || part == Restrict(alternative, kind))
          << "kill " << k << ", " << path << ":" << DescribeDifference(part, Restrict(parent.model, kind));
      now.insert(part.begin(), part.end());
      if (have_olefile && k % 100 == 99) {
        const std::string command =
            std::string("/usr/bin/python3 ") + RELIABILITY_OLEFILE_DUMP + " " + path + " >/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << "olefile refuses " << path;
        ++olefile_checks;
      }
    }
    parent.model = now;
  }
  std::printf(
      "process kills: %zu kills, %zu acknowledged operations, %zu records checked, %zu kills "
      "with the operation in flight landed, %zu olefile checks%s\n",
      kills, parent.acks, records_checked, in_flight_landed, olefile_checks, have_olefile ? "" : " (olefile missing)");
}

}  // namespace
}  // namespace reliability
