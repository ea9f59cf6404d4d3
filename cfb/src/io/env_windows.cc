// The Windows Env: CreateFileW with a share mode for opening and locking, positioned ReadFile and
// WriteFile for I/O, FlushFileBuffers for durability. Paths are UTF-8 and are handed to the wide
// API, so any file name works whatever the ANSI code page.
//
// The lock is the share mode of the open handle: an exclusive open shares nothing, a read-only
// open shares reading only. Windows checks it for every open, also a second one in the same
// process, and it goes when the handle is closed, also when the process dies.
#if defined(_WIN32)

#include <windows.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "cfb/env.h"

namespace cfb {
namespace {

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (units <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), units);
  return out;
}

std::string ErrorText(DWORD err) { return "Windows error " + std::to_string(err); }

// Maps the error of a read, write, flush or resize to a Status.
Status IoError(const char* op, const std::string& path, DWORD err) {
  Code code = Code::kIoError;
  if (err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL || err == ERROR_FILE_TOO_LARGE) code = Code::kNoSpace;
  return Status(code, std::string(op) + " '" + path + "': " + ErrorText(err));
}

Status OpenError(const std::string& path, DWORD err) {
  Code code = Code::kIoError;
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:  // a component of the path is a file, or the name cannot exist
    case ERROR_DIRECTORY: code = Code::kNotFound; break;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return Status(Code::kBusy, "open '" + path + "': file is open elsewhere");
    case ERROR_ACCESS_DENIED:  // also a directory, and a read-only file opened for writing
    case ERROR_WRITE_PROTECT: code = Code::kAccessDenied; break;
    default: break;
  }
  return Status(code, "open '" + path + "': " + ErrorText(err));
}

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED o = {};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

// Offsets are signed 64-bit in the file system; anything at or past that cannot exist.
bool OffsetFits(uint64_t offset, size_t n) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return offset <= kMax && n <= kMax - offset;
}

// One ReadFile or WriteFile moves at most this much.
constexpr size_t kChunk = 1u << 30;

class WindowsFile final : public File {
 public:
  WindowsFile(HANDLE handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  ~WindowsFile() override { CloseHandle(handle_); }  // also ends the share-mode lock
  WindowsFile(const WindowsFile&) = delete;
  WindowsFile& operator=(const WindowsFile&) = delete;

  Status ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
    *got = 0;
    if (!OffsetFits(offset, n)) {
      return Status(Code::kInvalidArgument, "read '" + path_ + "': offset out of range");
    }
    auto* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < n) {
      const DWORD want = static_cast<DWORD>(n - done < kChunk ? n - done : kChunk);
      OVERLAPPED o = At(offset + done);
      DWORD r = 0;
      if (!ReadFile(handle_, p + done, want, &r, &o)) {
        const DWORD err = GetLastError();
        if (err == ERROR_HANDLE_EOF) break;
        *got = done;
        return IoError("read", path_, err);
      }
      if (r == 0) break;  // end of file
      done += r;
    }
    *got = done;
    return Status::Ok();
  }

  Status WriteAt(uint64_t offset, const void* buf, size_t n) override {
    if (!OffsetFits(offset, n)) {
      return Status(Code::kNoSpace, "write '" + path_ + "': offset out of range");
    }
    const auto* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < n) {
      const DWORD want = static_cast<DWORD>(n - done < kChunk ? n - done : kChunk);
      OVERLAPPED o = At(offset + done);
      DWORD w = 0;
      if (!WriteFile(handle_, p + done, want, &w, &o)) return IoError("write", path_, GetLastError());
      if (w == 0) return Status(Code::kNoSpace, "write '" + path_ + "': no bytes written");
      done += w;
    }
    return Status::Ok();
  }

  Status Sync() override {
    // As on POSIX, a flush that failed may have lost data for good; later ones fail too.
    if (sync_failed_) return Status(Code::kIoError, "sync '" + path_ + "': an earlier sync failed");
    if (!FlushFileBuffers(handle_)) {
      sync_failed_ = true;
      return IoError("sync", path_, GetLastError());
    }
    return Status::Ok();
  }

  Status Size(uint64_t* size) override {
    LARGE_INTEGER s;
    if (!GetFileSizeEx(handle_, &s)) return IoError("stat", path_, GetLastError());
    *size = static_cast<uint64_t>(s.QuadPart);
    return Status::Ok();
  }

  std::string Identity() override {
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandle(handle_, &info) ||
        !GetFileInformationByHandleEx(handle_, FileBasicInfo, &basic, sizeof basic)) {
      return std::string();
    }
    auto pair = [](DWORD high, DWORD low) { return std::to_string((static_cast<uint64_t>(high) << 32) | low); };
    return std::to_string(info.dwVolumeSerialNumber) + ":" + pair(info.nFileIndexHigh, info.nFileIndexLow) + ":" +
           pair(info.nFileSizeHigh, info.nFileSizeLow) + ":" + std::to_string(basic.LastWriteTime.QuadPart) + ":" +
           std::to_string(basic.ChangeTime.QuadPart);
  }

  Status Truncate(uint64_t size) override {
    if (!OffsetFits(size, 0)) return Status(Code::kNoSpace, "truncate '" + path_ + "': size out of range");
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFileInformationByHandle(handle_, FileEndOfFileInfo, &end, sizeof end)) {
      return IoError("truncate", path_, GetLastError());
    }
    return Status::Ok();
  }

 private:
  const HANDLE handle_;
  const std::string path_;
  bool sync_failed_ = false;
};

// Closes a handle on every early return of Open.
class HandleGuard {
 public:
  explicit HandleGuard(HANDLE h) : h_(h) {}
  ~HandleGuard() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  HANDLE h_;
};

class WindowsEnv final : public Env {
 public:
  Status Open(const std::string& path, OpenMode mode, std::unique_ptr<File>* out) override {
    out->reset();
    const std::wstring wide = Wide(path);
    if (wide.empty()) return Status(Code::kNotFound, "open '" + path + "': no such file");
    const DWORD access = mode == OpenMode::kReadOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    // Never FILE_SHARE_DELETE: while the handle is open no one can rename another file over the
    // path or remove it, so what is written through the handle is what the path shows. Open and
    // lock are one call, so there is no moment between them for a replacement either.
    const DWORD share = mode == OpenMode::kReadOnly ? FILE_SHARE_READ : 0;
    // An existing file is emptied only once this handle holds it, so that a failed open leaves it
    // as it was; OPEN_ALWAYS also keeps its attributes, which CREATE_ALWAYS would reset.
    const DWORD disposition = mode == OpenMode::kCreate ? OPEN_ALWAYS : OPEN_EXISTING;
    HANDLE h = CreateFileW(wide.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      // A directory refuses the open with "access denied" too; tell it apart for the message.
      const DWORD attributes = GetFileAttributesW(wide.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return Status(Code::kAccessDenied, "open '" + path + "': is a directory");
      }
      return OpenError(path, err);
    }
    const bool created = mode == OpenMode::kCreate && GetLastError() != ERROR_ALREADY_EXISTS;
    HandleGuard guard(h);
    if (GetFileType(h) != FILE_TYPE_DISK) {
      return Status(Code::kAccessDenied, "open '" + path + "': not a regular file");
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return IoError("stat", path, GetLastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Status(Code::kAccessDenied, "open '" + path + "': is a directory");
    }
    // Whatever lets the handle through, a read-only file is not written.
    if (mode != OpenMode::kReadOnly && !created && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
      return Status(Code::kAccessDenied, "open '" + path + "': file is read-only");
    }
    if (mode == OpenMode::kCreate && !created && (info.nFileSizeHigh != 0 || info.nFileSizeLow != 0)) {
      FILE_END_OF_FILE_INFO end;
      end.EndOfFile.QuadPart = 0;
      if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)) {
        return IoError("truncate", path, GetLastError());
      }
    }
    *out = std::make_unique<WindowsFile>(guard.release(), path);
    return Status::Ok();
  }

  // CREATE_NEW makes the file only where nothing is; nobody can open it before the image is in,
  // since the handle shares nothing. A failed write removes it again.
  Status CreateNewWith(const std::string& path, const void* image, size_t n, bool sync,
                       std::unique_ptr<File>* out) override {
    const std::wstring wide = Wide(path);
    if (wide.empty()) return Status(Code::kNotFound, "open '" + path + "': no such file");
    HANDLE h =
        CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS ||
          GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return Status(Code::kExists, "create '" + path + "': a file is there already");
      }
      return OpenError(path, err);
    }
    HandleGuard guard(h);
    if (GetFileType(h) != FILE_TYPE_DISK) {
      return Status(Code::kAccessDenied, "open '" + path + "': not a regular file");
    }
    auto file = std::make_unique<WindowsFile>(guard.release(), path);
    Status s = file->WriteAt(0, image, n);
    if (s.ok() && sync) s = file->Sync();
    if (!s.ok()) {
      file.reset();
      DeleteFileW(wide.c_str());  // best effort: the failure returned is the write's
      return s;
    }
    *out = std::move(file);
    return Status::Ok();
  }

  bool Exists(const std::string& path) override {
    const std::wstring wide = Wide(path);
    return !wide.empty() && GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
  }
};

}  // namespace

Env* Env::Default() {
  // As on POSIX: created on first use, destroyed with the module.
  static WindowsEnv env;
  return &env;
}

}  // namespace cfb

#endif  // _WIN32
