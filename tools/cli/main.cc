// persist: look into, edit, check and repair the data files of the persist library.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <new>
#include <string>

#include "commands.h"
#include "common.h"

namespace {

using namespace persist_cli;

// The vcard lengths 2176 and 3307 are typed into this text and again into the footers of get and
// put, so the three places have to change together.
constexpr const char* kDescription =
    "persist: look into, edit, check and repair the files of the persist record store.\n"
    "\n"
    "A data folder DIR holds \"user.dat\" (user records) and \"qun.dat\" (group records),\n"
    "two compound files with one entry per identifier and up to three records in each:\n"
    "\"version\", \"vcard\" (exactly 2176 bytes for a user, 3307 for a group) and \"photo\".\n"
    "An entry is named by the identifier's text before its first '@'.\n"
    "Record commands go through the library, exactly as a host's calls do.\n";

// The numbers are written out by hand, so a new or changed kExit constant has to be entered here
// as well.
constexpr const char* kFooter =
    "Exit codes:\n"
    "  0   success; for check: the file is sound\n"
    "  1   the library answered -1: no such entry or record, or the change failed\n"
    "  2   the library answered -2: the stored vcard is longer than the library can read\n"
    "  3   the compound file is damaged (check found problems; other commands refuse it)\n"
    "  4   any other error: missing or unreadable file, not a compound file, bad input\n"
    "  5   the file is open elsewhere (a host or another persist command); try again later\n"
    "  6   repair replaced the file but lost elements (its report lists each with the reason)\n"
    "  64  wrong command line\n"
    "\n"
    "Try it:\n"
    "  persist demo /tmp/try/data && persist ls /tmp/try/data\n"
    "  persist get /tmp/try/data user ann photo ann.png\n"
    "\n"
    "'persist COMMAND --help' tells more about each command.";

// The parser checks KIND and RECORD against these lists before a command runs. Another word is a
// parse error and ends in kExitUsage, so get, put and rm receive kind and record in one of these
// spellings.
const std::vector<std::string> kKindWords = {"user", "group"};
const std::vector<std::string> kRecordWords = {"version", "vcard", "photo"};

// CLI11 keeps a reference to *dir and stores the value while parsing, so the string must outlive
// the parse; here it is a field of the Options in Run. The empty type_name drops the word TEXT
// that the help would otherwise print after DIR.
void AddDir(CLI::App* command, std::string* dir, const std::string& what) {
  command->add_option("DIR", *dir, what)->required()->type_name("");
}

// Positionals are filled in the order they are registered, so the place of this call decides where
// KIND stands on the command line. get, put and rm call it right after AddDir, which gives DIR
// KIND ID.
void AddKind(CLI::App* command, std::string* kind) {
  command->add_option("KIND", *kind, "user (user.dat) or group (qun.dat)")
      ->required()
      ->type_name("")
      ->check(CLI::IsMember(kKindWords));
}

// Registered by put, rm and import, and Dispatch hands the value to those three alone.
void AddAllowOtherOwner(CLI::App* command, bool* allow) {
  command->add_flag("--allow-other-owner", *allow,
                    "Run as root, write into a data folder or file that belongs to another user "
                    "(refused otherwise: its owner could point it at anyone's file)");
}

// What the command line sets; each command reads the fields it registered.
struct Options {
  // Commands share fields because one run parses one command: io is the input of put and the -o
  // value of get, out is OUT for export and IN for import, and file serves check, tree, compact
  // and repair. io starts as "-", which stands for standard input or output; an empty which means
  // that ls got no KIND.
  std::string dir, file, kind, id, record, io = "-", out, which, get_output;
  bool json = false, pad = false, strict = false, quiet = false, allow_other_owner = false, dry_run = false;
};

// The commands in the order the help lists them.
struct Commands {
  // Borrowed pointers: the CLI::App that made the commands owns them, so they are valid only while
  // that app lives.
  CLI::App *demo, *ls, *get, *put, *rm, *check, *tree, *exp, *imp, *compact, *repair;
};

// Like the other Add functions, this only registers words and help text with the parser. Nothing
// runs until Dispatch calls the command's Run function after a successful parse.
CLI::App* AddDemo(CLI::App* app, Options* o) {
  CLI::App* demo = app->add_subcommand("demo", "Make a data folder with sample users and groups to try things on");
  demo->footer(
      "Makes DIR (and its parents) and fills a new user.dat and qun.dat through the library:\n"
      "users ann, bob, chen and zoë, groups 1001, 1002 and 2001, with versions, vcards and\n"
      "PNG photos. One user is written and removed again, so that the files hold free space\n"
      "for 'compact'. Refuses a folder that already holds either file.");
  AddDir(demo, &o->dir, "The folder to make");
  return demo;
}

// KIND is optional here and goes to which, not to kind, because it takes more words than in the
// other commands. The membership check applies only to a word that was given, so RunList gets an
// empty string or one of the four words.
CLI::App* AddList(CLI::App* app, Options* o) {
  CLI::App* ls = app->add_subcommand("ls", "List the entries of a data folder with their records");
  ls->footer(
      "Entries are found in the files read-only; the versions shown are read through the\n"
      "library. Sizes are in bytes, '-' marks a missing record. Entries the library cannot\n"
      "reach (a name with '@', say) are listed with the reason (marked *), damaged ones with\n"
      "the damage (marked !, exit code 3).\n"
      "--json prints {\"dir\", \"users\": {\"file\", \"entries\": [...], \"others\"}, \"groups\": ...}:\n"
      "each entry has id, reachable, version {size, text or hex}, vcard {size} and photo {size}\n"
      "(null when missing), others (elements that are no record), and damaged (why) for a\n"
      "damaged entry. A missing file is null.");
  AddDir(ls, &o->dir, "The data folder");
  // "user" and "group" as in the other commands; the plural, which scripts may still pass, too.
  ls->add_option("KIND", o->which, "user or group (default: both)")
      ->type_name("")
      ->check(CLI::IsMember({"user", "group", "users", "groups"}));
  ls->add_flag("--json", o->json, "Print JSON for scripts instead of a table");
  return ls;
}

// The output can be named in two ways, kept in two fields: the positional FILE goes to get_output,
// which starts empty, and -o goes to io, which starts as "-". Dispatch picks between them.
CLI::App* AddGet(CLI::App* app, Options* o) {
  CLI::App* get = app->add_subcommand("get", "Read one record");
  get->footer(
      "Writes the record's bytes to FILE (or -o FILE), or to standard output. A vcard always\n"
      "comes out at its full length (2176 or 3307 bytes), as a host reads it. Binary records\n"
      "are not written to a terminal. Exit code 1 when the entry or the record does not exist (the\n"
      "library answered -1), 2 when the stored vcard is longer than that (-2).");
  AddDir(get, &o->dir, "The data folder");
  AddKind(get, &o->kind);
  get->add_option("ID", o->id, "The identifier (its text before '@' names the entry)")->required()->type_name("");
  get->add_option("RECORD", o->record, "version, vcard or photo")
      ->required()
      ->type_name("")
      ->check(CLI::IsMember(kRecordWords));
  // The output file is positional, as put's input file is; -o stays for existing scripts.
  get->add_option("FILE", o->get_output, "Write the record to FILE ('-' or nothing: standard output)")->type_name("");
  CLI::Option* get_output_flag = get->add_option("-o,--output", o->io, "The same as FILE")->type_name("FILE");
  // Naming the output both ways is a parse error. Without this, Dispatch would take the positional
  // and ignore -o without a word.
  get->get_option("FILE")->excludes(get_output_flag);
  return get;
}

// The words after put fill the fields in the order of the calls below: "put data user ann vcard
// card.bin" sets dir to data, kind to user, id to ann, record to vcard and io to card.bin. Moving
// a call changes the command line that scripts use.
CLI::App* AddPut(CLI::App* app, Options* o) {
  CLI::App* put = app->add_subcommand("put", "Replace one record");
  put->footer(
      "Writes the bytes of FILE (or standard input) as the record, creating the entry, and\n"
      "the file when DIR holds none yet. A vcard must be exactly 2176 bytes (user) or 3307\n"
      "bytes (group); --pad fills a shorter one with zeros. Refuses a file that is damaged,\n"
      "open elsewhere or no compound file.");
  AddDir(put, &o->dir, "The data folder (must exist)");
  AddKind(put, &o->kind);
  put->add_option("ID", o->id, "The identifier (its text before '@' names the entry)")->required()->type_name("");
  put->add_option("RECORD", o->record, "version, vcard or photo")
      ->required()
      ->type_name("")
      ->check(CLI::IsMember(kRecordWords));
  put->add_option("FILE", o->io, "The new record's bytes ('-' or nothing: standard input)")->type_name("");
  // The parser does not tie this flag to RECORD vcard; RunPut gets both and has to sort out the
  // combination.
  put->add_flag("--pad", o->pad, "Fill a short vcard up to its length with zeros");
  AddAllowOtherOwner(put, &o->allow_other_owner);
  return put;
}

CLI::App* AddRemove(CLI::App* app, Options* o) {
  CLI::App* rm = app->add_subcommand("rm", "Remove an entry with all its records");
  rm->footer(
      "Exit code 1 when there is no such entry (the library answered -1). Refuses a file\n"
      "that is damaged, open elsewhere or no compound file.");
  AddDir(rm, &o->dir, "The data folder");
  AddKind(rm, &o->kind);
  rm->add_option("ID", o->id, "The identifier (its text before '@' names the entry)")->required()->type_name("");
  AddAllowOtherOwner(rm, &o->allow_other_owner);
  return rm;
}

// Takes the path of one compound file, not a data folder, as tree, compact and repair do.
CLI::App* AddCheck(CLI::App* app, Options* o) {
  CLI::App* check = app->add_subcommand("check", "Check a compound file for damage, read-only");
  check->footer(
      "Walks the whole file and lists every inconsistency: header, FAT, DIFAT, mini FAT,\n"
      "directory tree, stream chains and sizes, lost and shared sectors. Opens the file\n"
      "read-only and never changes it. Exit code 0 when it is sound, 3 when it is damaged,\n"
      "4 when it is no compound file or cannot be read, 5 when it is open for writing.");
  check->add_option("FILE", o->file, "The compound file, e.g. DIR/user.dat")->required()->type_name("");
  check->add_flag("--strict", o->strict, "Also require red-black directory trees, as this engine writes them");
  check->add_flag("-q,--quiet", o->quiet, "Print nothing; only the exit code tells");
  return check;
}

CLI::App* AddTree(CLI::App* app, Options* o) {
  CLI::App* tree = app->add_subcommand("tree", "Show a compound file's structure");
  tree->footer(
      "Prints the header fields, how many sectors hold what (FAT, DIFAT, directory, mini FAT,\n"
      "data) and how many are free, then the directory tree with stream sizes. Read-only.\n"
      "Exit code 3 when the checker finds damage (what can be read is still shown).");
  tree->add_option("FILE", o->file, "The compound file, e.g. DIR/user.dat")->required()->type_name("");
  return tree;
}

// DIR is registered before OUT, and import registers IN before DIR, so in both commands the first
// folder is the one read and the second the one written.
CLI::App* AddExport(CLI::App* app, Options* o) {
  CLI::App* exp = app->add_subcommand("export", "Copy every record of a data folder to a plain folder");
  exp->footer(
      "Writes OUT/users/<entry>/<record> and OUT/groups/<entry>/<record>, one file per record,\n"
      "and OUT/manifest.json with each record's identifier, size and CRC-32. OUT must not exist\n"
      "(export makes it) or be an empty folder of yours that no one else may write to; nothing\n"
      "is written through a symbolic link. Records are read through the library. A progress bar\n"
      "is shown on a terminal. An entry that cannot be read is skipped and named: exit code 3\n"
      "when some entry is damaged, 1 when some other could not be exported.");
  AddDir(exp, &o->dir, "The data folder");
  exp->add_option("OUT", o->out, "The folder to write")->required()->type_name("");
  return exp;
}

CLI::App* AddImport(CLI::App* app, Options* o) {
  CLI::App* imp = app->add_subcommand("import", "Write the records of an export folder into a data folder");
  imp->footer(
      "Reads IN/manifest.json, checks every listed file's size and CRC-32 before anything is\n"
      "written, then writes each record through the library, creating DIR and its files as\n"
      "needed. A record replaces the one of the same entry and kind; nothing is removed. Only\n"
      "regular files inside IN are read, never through a symbolic link.");
  // IN is stored in out, the field that holds OUT for export. Dispatch passes it to RunImport as
  // the first argument, ahead of dir.
  imp->add_option("IN", o->out, "A folder made by 'persist export'")->required()->type_name("");
  AddDir(imp, &o->dir, "The data folder to write into");
  AddAllowOtherOwner(imp, &o->allow_other_owner);
  return imp;
}

CLI::App* AddCompact(CLI::App* app, Options* o) {
  CLI::App* compact = app->add_subcommand("compact", "Rewrite a compound file without its free space");
  compact->footer(
      "Copies every storage and stream into a new file beside FILE (same format version),\n"
      "checks the copy with the checker and compares every stream with the original, syncs it\n"
      "and renames it over FILE in one step. FILE stays locked throughout; the command refuses\n"
      "a file that is open elsewhere, damaged or no compound file, and then changes nothing.");
  compact->add_option("FILE", o->file, "The compound file, e.g. DIR/user.dat")->required()->type_name("");
  return compact;
}

CLI::App* AddRepair(CLI::App* app, Options* o) {
  CLI::App* repair = app->add_subcommand("repair", "Salvage what a damaged compound file holds intact");
  repair->footer(
      "Copies every storage and stream whose directory entries and chains check out into a new\n"
      "file beside FILE (same format version), checks the copy with the checker and compares\n"
      "every stream with the original, syncs it, keeps the damaged original as\n"
      "FILE.damaged-<UTC time> and renames the copy over FILE in one step. Reports what was kept\n"
      "and what was lost, and why. A sound file is left as it is. Refuses a file that is open\n"
      "elsewhere, and changes nothing on any failure. Exit code 3 with --dry-run on a damaged file;\n"
      "exit code 6 when the repair lost anything, 0 only when it kept every element.");
  repair->add_option("FILE", o->file, "The compound file, e.g. DIR/user.dat")->required()->type_name("");
  // Independent of --json, so the report of a dry run can be printed as JSON too.
  repair->add_flag("--dry-run", o->dry_run, "Report what repair would keep and lose; write nothing");
  repair->add_flag("--json", o->json, "Print the report as JSON");
  return repair;
}

// A new command needs a pointer in Commands, a line here and a branch in Dispatch. Without the
// line the pointer stays null and Dispatch would dereference it; without the branch the command
// parses and then ends in kExitUsage.
Commands AddCommands(CLI::App* app, Options* o) {
  Commands c{};
  c.demo = AddDemo(app, o);
  c.ls = AddList(app, o);
  c.get = AddGet(app, o);
  c.put = AddPut(app, o);
  c.rm = AddRemove(app, o);
  c.check = AddCheck(app, o);
  c.tree = AddTree(app, o);
  c.exp = AddExport(app, o);
  c.imp = AddImport(app, o);
  c.compact = AddCompact(app, o);
  c.repair = AddRepair(app, o);
  return c;
}

// A first word that is no option and no command: said before the parser would call it an
// extra argument.
bool IsUnknownCommand(CLI::App& app, const std::string& first) {
  // Options such as --help and --version are left to the parser, and so is an empty word.
  if (first.empty() || first[0] == '-') return false;
  // The filter that accepts everything makes CLI11 return all registered commands. Without a
  // filter it returns only those already parsed, and at this point nothing has been parsed.
  for (const CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) {
    if (command->get_name() == first) return false;
  }
  return true;
}

// An App converts to true once it was parsed from the command line. Run requires exactly one
// command, so the order of these tests does not matter.
int Dispatch(const Commands& c, const Options& o) {
  if (*c.demo) return RunDemo(o.dir);
  if (*c.ls) return RunList(o.dir, o.which, o.json);
  // "get data user ann photo a.png" leaves get_output as a.png and uses it; with "-o a.png"
  // get_output is empty and io holds the name; with neither, io is still "-".
  if (*c.get) return RunGet(o.dir, o.kind, o.id, o.record, o.get_output.empty() ? o.io : o.get_output);
  if (*c.put) return RunPut(o.dir, o.kind, o.id, o.record, o.io, o.pad, o.allow_other_owner);
  if (*c.rm) return RunRemove(o.dir, o.kind, o.id, o.allow_other_owner);
  if (*c.check) return RunCheck(o.file, o.strict, o.quiet);
  if (*c.tree) return RunTree(o.file);
  if (*c.exp) return RunExport(o.dir, o.out);
  if (*c.imp) return RunImport(o.out, o.dir, o.allow_other_owner);
  if (*c.compact) return RunCompact(o.file);
  if (*c.repair) return RunRepair(o.file, o.dry_run, o.json);
  return kExitUsage;
}

// options is declared before AddCommands because the parser writes into its fields by reference;
// they hold the command line's values only after parse has returned.
int Run(int argc, char** argv) {
  CLI::App app(kDescription, "persist");
  app.footer(kFooter);
  app.set_version_flag("--version", PERSIST_TOOL_VERSION, "Print the version and exit");
  app.require_subcommand(1);
  app.get_formatter()->column_width(24);
  Options options;
  const Commands commands = AddCommands(&app, &options);

  // The help goes to standard error with a failing code, unlike --help, so a script that lost its
  // command does not see success. Returning here also makes sure that argv[1] exists for the test
  // below.
  if (argc <= 1) {
    std::fputs(app.help().c_str(), stderr);
    return kExitUsage;
  }
  // Only the first word is tested: "persist lss data" stops here with lss quoted, while a mistake
  // after a valid command is reported by the parser.
  if (IsUnknownCommand(app, argv[1])) {
    std::fprintf(stderr, "persist: %s is no command; 'persist --help' lists them\n", Quoted(argv[1]).c_str());
    return kExitUsage;
  }
  // "persist get: KIND is required", and where to read more.
  app.failure_message([](const CLI::App* top, const CLI::Error& e) {
    std::string command = "persist";
    // Without a filter this lists the command parsed so far, which puts its name into the message.
    // If the error came before any command, the list is empty and the prefix is plain "persist".
    for (const CLI::App* sub : top->get_subcommands()) command += " " + sub->get_name();
    return command + ": " + e.what() + "\n'" + command + " --help' tells more\n";
  });
  try {
    // The try covers parsing alone; what a command throws from Dispatch passes on to main.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also reports --help and --version by exception, with exit code 0; exit prints their
    // text, or the failure message for a real error. Its own nonzero codes, such as 106 for a
    // missing required option, are not in the documented list, so they all become kExitUsage.
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  }
  return Dispatch(commands, options);
}

}  // namespace

// Handlers are tried in order, so std::exception has to stay last: filesystem_error and bad_alloc
// derive from it. Messages go to standard error because standard output may carry a record or
// JSON.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const CliError& e) {
    std::fprintf(stderr, "persist: %s\n", e.what());
    // CliError brings its own exit code; the handlers below have none to go by and return
    // kExitError.
    return e.code();
  } catch (const std::filesystem::filesystem_error& e) {
    std::fprintf(stderr, "persist: %s\n", e.what());
    return kExitError;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "persist: out of memory\n");
    return kExitError;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "persist: %s\n", e.what());
    return kExitError;
  }
}
