// The record operations, made through the library's factory and store interfaces exactly as a
// host makes them.
#pragma once

#include <cstdint>
#include <string>

#include "common.h"
#include "persist/local_data_storage_factory.h"

namespace persist_cli {

// One store on DIR's "user.dat" or "qun.dat". Creating it opens (or creates) the file and holds
// it exclusively until the object goes. The tool keeps at most one store at a time, so that the
// factory may be initialised afresh for each.
class RecordStore {
 public:
  RecordStore(const DataDir& dir, Kind kind);
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  Kind kind() const { return kind_; }

  // The library's result (0, -1 or -2) with the record in *out on 0. Version and photo reads
  // start with a guess at the size and, on -2, retry with the size the library reported, so -2
  // only comes from a vcard longer than the interface's fixed length. A vcard comes out as that
  // full length; a shorter stored one is padded with zeros, as a host would see it.
  int32_t Read(Record record, const std::string& id, Bytes* out);
  // The library's result: 0 or -1. A vcard must be exactly the interface's length.
  int32_t Write(Record record, const std::string& id, const Bytes& data);
  int32_t Remove(const std::string& id);

 private:
  Kind kind_;
  Sptr<IStorageUser> users_;
  Sptr<IStorageQun> groups_;
};

}  // namespace persist_cli
