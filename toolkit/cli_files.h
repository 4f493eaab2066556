// Files and folders every cvx subcommand handles the same way: whole writes
// to a descriptor, files published whole or not at all, and the registry
// store that --store names.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velcvx::tools::cli {

// Reads a whole file (its name in UTF-8), or standard input for "-". False with `problem` set
// on failure.
bool readInput(const std::string& path, std::vector<uint8_t>& out, std::string& problem);

// Writes `bytes` to `path` whole or not at all, through files::OutputFile:
// a regular file via a temporary file in the same folder (synced, mode 0666
// less the umask), renamed onto `path` (with `replace`) or linked there only
// if `path` is still free (without it: an existing file, even one that
// appears meanwhile, is kept and the write fails); a character device or a
// FIFO written directly; anything else refused. No temporary file is left
// behind either way. False with `problem` set ("... the file exists (use
// --force to replace it)", or the system's message) on failure.
bool writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes, bool replace,
                         std::string& problem);

// True when `path` may take a file of the kind `extension` (".reg", in any
// case) names: standard output ("-"), something other than a regular file
// that is already there (a device or FIFO has no name to go by; writing
// into a folder fails in the writer's words), or a name that ends in
// `extension`.
// Commands refuse any other name, naming the extension they write.
bool namesFileOfType(const std::string& path, const char* extension);

// Uses the registry store in the directory `dir` (--store DIR) for the rest
// of the process. `dir` must exist, for reading and for writing alike: a
// mistyped name must not show or change a fresh, empty store somewhere else,
// so a missing `dir` (or one that is not a directory) is refused, with
// `problem` naming it, and nothing is created.
bool useExistingStore(const std::string& dir, std::string& problem);

}  // namespace velcvx::tools::cli
