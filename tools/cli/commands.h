// The tool's commands. Each returns the exit code, or throws a CliError for main to report.
#pragma once

#include <string>

// put, rm and import: allow_other_owner lets root write into a data folder or file that belongs
// to another user, which they refuse otherwise.

namespace persist_cli {

int RunDemo(const std::string& dir);
// which: "", "users" or "groups".
int RunList(const std::string& dir, const std::string& which, bool json);
int RunGet(const std::string& dir, const std::string& kind, const std::string& id, const std::string& record,
           const std::string& output);
int RunPut(const std::string& dir, const std::string& kind, const std::string& id, const std::string& record,
           const std::string& input, bool pad, bool allow_other_owner);
int RunRemove(const std::string& dir, const std::string& kind, const std::string& id, bool allow_other_owner);
int RunCheck(const std::string& file, bool strict, bool quiet);
int RunTree(const std::string& file);
int RunExport(const std::string& dir, const std::string& out);
int RunImport(const std::string& in, const std::string& dir, bool allow_other_owner);
int RunCompact(const std::string& file);
// Exit 0 when the file is sound or repaired; with dry_run, 3 for a damaged file.
int RunRepair(const std::string& file, bool dry_run, bool json);

}  // namespace persist_cli
