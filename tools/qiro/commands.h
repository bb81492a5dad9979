// SPDX-License-Identifier: Apache-2.0
// The four commands of `qiro`. Each gets the words after its own name and returns the program's
// exit status: 0 done, 1 failed, 2 (kUsageError) the words were wrong.
#pragma once

namespace qiro::tool {

// qiro serve SID [--type T] [--description TEXT] [--echo]
int serveCommand(int argc, char** argv);
// qiro call SID [--type T] [--code C] [--timeout MS] [--capacity N] [--json] [DATA|-]
int callCommand(int argc, char** argv);
// qiro list [--json]
int listCommand(int argc, char** argv);
// qiro bench SID [--size N] [--count K] [--threads T] [--json]
int benchCommand(int argc, char** argv);

// Prints the usage of every command to standard output, as --help asks; gives 0, or 1 when it
// could not be written.
int showUsage();

}  // namespace qiro::tool
