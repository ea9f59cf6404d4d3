#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace persist_cli {

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Reads through to the caller's file; refuses every change.
class BorrowedFile : public cfb::File {
 public:
  explicit BorrowedFile(cfb::File* file) : file_(file) {}
  cfb::Status ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
    return file_->ReadAt(offset, buf, n, got);
  }
  cfb::Status WriteAt(uint64_t, const void*, size_t) override { return Denied(); }
  cfb::Status Sync() override { return cfb::Status::Ok(); }
  cfb::Status Size(uint64_t* size) override { return file_->Size(size); }
  cfb::Status Truncate(uint64_t) override { return Denied(); }

 private:
  static cfb::Status Denied() {
    return cfb::Status(cfb::Code::kAccessDenied, "the file is lent read-only");
  }
  cfb::File* file_;
};

}  // namespace

cfb::Status HeldFileEnv::Open(const std::string& path, cfb::OpenMode mode,
                              std::unique_ptr<cfb::File>* out) {
  out->reset();
  if (path != path_) return cfb::Status(cfb::Code::kNotFound, "open '" + path + "': no such file");
  if (mode != cfb::OpenMode::kReadOnly) {
    return cfb::Status(cfb::Code::kAccessDenied, "open '" + path + "': lent read-only");
  }
  *out = std::make_unique<BorrowedFile>(file_);
  return cfb::Status::Ok();
}

std::string Explain(const cfb::Status& status) {
  switch (status.code()) {
    case cfb::Code::kBusy:
      return "the file is open elsewhere (a host or another persist command holds it); "
             "close it and try again";
    case cfb::Code::kNotFound: return "no such file";
    case cfb::Code::kNotCompoundFile: return "not a compound file";
    default: break;
  }
  // The engine's messages start with "<operation> '<path>': "; the caller names the file.
  std::string message = status.message();
  const size_t quote = message.find("': ");
  if (quote != std::string::npos && message.find(" '") < quote) message = message.substr(quote + 3);
  if (message.empty()) message = cfb::CodeName(status.code());
  return message;
}

int ExitCodeFor(const cfb::Status& status) {
  switch (status.code()) {
    case cfb::Code::kOk: return kExitOk;
    case cfb::Code::kBusy: return kExitBusy;
    case cfb::Code::kCorrupt: return kExitDamaged;
    default: return kExitError;
  }
}

void ThrowStatus(const std::string& shown, const cfb::Status& status) {
  throw CliError(ExitCodeFor(status), shown + ": " + Explain(status));
}

void ThrowIfBusy(const fs::path& path, const std::string& shown, const std::string& note) {
  std::unique_ptr<cfb::File> probe;
  const cfb::Status s = cfb::Env::Default()->Open(path.string(), cfb::OpenMode::kReadWrite, &probe);
  if (s.code() == cfb::Code::kBusy) throw CliError(kExitBusy, shown + ": " + Explain(s) + note);
}

bool HasCompoundSignature(cfb::File* file) {
  uint8_t head[sizeof kSignature] = {};
  size_t got = 0;
  const cfb::Status s = file->ReadAt(0, head, sizeof head, &got);
  return s.ok() && got == sizeof head && std::memcmp(head, kSignature, sizeof head) == 0;
}

bool VetCompoundFile(const fs::path& path, const std::string& shown, Intent intent) {
  cfb::Env* env = cfb::Env::Default();
  if (!env->Exists(path.string())) {
    if (intent == Intent::kWrite) return false;
    throw CliError(kExitError, shown + ": no such file");
  }
  {
    // A read-write open takes the exclusive lock, as a store's open does, so it also tells
    // that no one else has the file open; nothing is written through it.
    std::unique_ptr<cfb::File> file;
    const cfb::Status s = env->Open(path.string(),
                                    intent == Intent::kInspect ? cfb::OpenMode::kReadOnly
                                                               : cfb::OpenMode::kReadWrite,
                                    &file);
    if (s.code() == cfb::Code::kAccessDenied && intent != Intent::kInspect &&
        fs::is_regular_file(path)) {
      throw CliError(kExitError, shown + ": " + Explain(s) +
                                     "; the library opens its files for writing, even to read them");
    }
    if (!s.ok()) ThrowStatus(shown, s);
    if (!HasCompoundSignature(file.get())) {
      throw CliError(kExitError, shown + ": not a compound file (it does not start with the "
                                         "compound-file signature)" +
                                         (intent == Intent::kWrite ? "; refusing to change it" : ""));
    }
  }
  if (intent != Intent::kWrite) return true;
  cfb::CheckOptions options;
  options.require_red_black = false;  // the engine rebuilds a foreign tree on its first change
  cfb::CheckReport report;
  const cfb::Status s = cfb::CheckFile(env, path.string(), options, &report);
  if (!s.ok()) ThrowStatus(shown, s);
  if (!report.ok()) {
    throw CliError(kExitDamaged, shown + ": damaged (" + std::to_string(report.problems.size()) +
                                     (report.problems.size() == 1 ? " problem" : " problems") +
                                     ", first: " + report.problems.front() +
                                     "); refusing to change it. 'persist check " + shown +
                                     "' lists every problem");
  }
  return true;
}

Bytes ReadInput(const std::string& path) {
  Bytes bytes;
  if (path == "-") {
    char buf[65536];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    if (std::ferror(stdin)) throw CliError(kExitError, "standard input: read error");
    return bytes;
  }
  std::error_code ec;
  if (fs::is_directory(path, ec)) throw CliError(kExitError, path + ": is a folder, not a file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CliError(kExitError, path + ": cannot open: " + std::strerror(errno));
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) throw CliError(kExitError, path + ": read error");
  return bytes;
}

void WriteOutput(const std::string& path, const Bytes& bytes) {
  if (path == "-") {
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
      throw CliError(kExitError, "standard output: write error");
    }
    if (std::fflush(stdout) != 0) throw CliError(kExitError, "standard output: write error");
    return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw CliError(kExitError, path + ": cannot create: " + std::strerror(errno));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw CliError(kExitError, path + ": write error");
}

void WriteFileAtomically(const fs::path& path, const std::string& text) {
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw CliError(kExitError, temp.string() + ": cannot create: " + std::strerror(errno));
    out << text;
    out.close();
    if (!out) throw CliError(kExitError, temp.string() + ": write error");
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) throw CliError(kExitError, path.string() + ": cannot rename into place: " + ec.message());
}

}  // namespace persist_cli
